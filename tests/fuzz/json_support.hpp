#pragma once
// What the differential targets of JSON readers share: a count of what a
// text holds as the body reader counts it, and equality that also minds the
// type of each number.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::fuzz {

// Counts values and keys and the deepest nesting of a text, as the body
// reader's limits count them (the outermost container is 1 deep), and notes
// the keys of the outermost object in the order given, repeats included.
class CountingReader : public nlohmann::json_sax<nlohmann::json> {
public:
    std::size_t items = 0;
    std::size_t deepest = 0;
    std::vector<std::string> top_keys;

    bool null() override { return item(); }
    bool boolean(bool) override { return item(); }
    bool number_integer(number_integer_t) override { return item(); }
    bool number_unsigned(number_unsigned_t) override { return item(); }
    bool number_float(number_float_t, const string_t&) override { return item(); }
    bool string(string_t&) override { return item(); }
    bool binary(binary_t&) override { return item(); }
    bool key(string_t& name) override {
        if (m_depth == 1) top_keys.push_back(name);
        return item();
    }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // True when the whole of `text` is one JSON document; the counts hold then.
    bool read(std::string_view text) { return nlohmann::json::sax_parse(text, this); }

private:
    bool item() {
        ++items;
        return true;
    }
    bool open() {
        deepest = std::max(deepest, ++m_depth);
        return item();
    }
    bool close() {
        --m_depth;
        return true;
    }
    std::size_t m_depth = 0;
};

// Equal values of equal types all the way down, keys in the same order
// (nlohmann's == takes 1, 1u and 1.0 for one another).
inline bool same_document(const nlohmann::json& a, const nlohmann::json& b) {
    using value_t = nlohmann::json::value_t;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case value_t::object: {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other)
            if (it.key() != other.key() || !same_document(*it, *other)) return false;
        return true;
    }
    case value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_document(a[i], b[i])) return false;
        return true;
    }
    case value_t::number_float: {
        const double x = a.get<double>(), y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
    }
}

}  // namespace orvel::fuzz
