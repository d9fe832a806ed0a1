#pragma once
// Header fields as every side of our HTTP sees them (the server, the client,
// the loopback replay and the websocket), and the one check of what may be
// sent in them as it is. A value that breaks the check could end a head early
// and start a field of its own.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::http {

// No control characters but tab (so no CR, LF or NUL) and no DEL.
bool valid_header_value(std::string_view value);
// A non-empty HTTP token: the characters a header name or method may hold.
bool valid_token(std::string_view name);
// Every byte visible ASCII or a tab: what a reader takes as it is.
bool visible_ascii(std::string_view value);

// Header fields in arrival order; names compare without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields);

    void add(std::string name, std::string value);
    // Room for `count` fields in all, so that adding them moves none.
    void reserve(std::size_t count) { m_fields.reserve(count); }
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // Adds `more` to the value of the last field after a blank: a field
    // folded over more than one line. Nothing when there is no field.
    void continue_last(std::string_view more);
    // The first value of `name`, when there is one.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // The first value of `name` when every byte of it is visible ASCII or a
    // tab; empty otherwise, and when the field is missing.
    std::string visible(std::string_view name) const;

    bool empty() const { return m_fields.empty(); }
    const std::vector<Field>& fields() const { return m_fields; }
    std::vector<Field>::const_iterator begin() const { return m_fields.begin(); }
    std::vector<Field>::const_iterator end() const { return m_fields.end(); }

private:
    std::vector<Field> m_fields;
};

}  // namespace orvel::http
