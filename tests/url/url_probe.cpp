// Reads one JSON string a line and prints, a line each, what our URL reader
// makes of it: {"host": …} (null when refused) and the site entry it
// normalises to (null when refused). The differential test compares this
// with Node's own URL.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/browser/site_scope.hpp"
#include "tools/browser/web_url.hpp"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string input = nlohmann::json::parse(line).get<std::string>();
        nlohmann::json out = nlohmann::json::object();
        auto parsed = orvel::parse_web_url_host(input);
        out["host"] = parsed ? nlohmann::json(parsed->host) : nlohmann::json(nullptr);
        auto site = orvel::normalize_site(input);
        out["site"] = site ? nlohmann::json(*site) : nlohmann::json(nullptr);
        std::cout << out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << '\n';
    }
    return 0;
}
