// A JSON body with a NUL byte in it: the reader must refuse the whole text,
// never take what comes before the NUL for the body.

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/api.hpp"
#include "support/serving.hpp"

namespace orvel {
namespace {

using nlohmann::json;

TEST(JsonWithNul, TheBodyIsRefusedInTheRoutesUsualShape) {
    std::vector<http::Route> routes = {
        {"POST", "/json", [](http::Request r) -> Task<http::Reply> { co_return http::json_response(200, r.json); },
         http::k_json_body},
    };
    auto on_error = [](std::string reason) { return http::text_response(500, reason); };
    testing::ServedRouter served(std::make_shared<http::Router>(std::move(routes), on_error));
    httplib::Client client("127.0.0.1", served.port());
    client.set_read_timeout(10, 0);

    using namespace std::string_literals;
    const std::string bodies[] = {
        "{\"pc\":\"p\",\"name\":\"n\"}\0{\"garbage"s,
        "{\"pc\":\"p\"}\0"s,
        "[1,2]\0]"s,
        "\0{\"pc\":\"p\"}"s,
        "{\"pc\":\"p\"}   \0   "s,
        "{\"pc\":\"p\0q\"}"s,
    };
    for (const auto& body : bodies) {
        auto answer = client.Post("/json", body, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << json(body).dump() << " -> " << answer->body;
        EXPECT_TRUE(answer->body.starts_with("Failed to parse the request body as JSON: ")) << answer->body;
        EXPECT_FALSE(http::parse_json_text(body)) << json(body).dump();
    }
    // The same texts without the NUL are read.
    auto clean = client.Post("/json", "{\"pc\":\"p\"}   ", "application/json");
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->status, 200) << clean->body;
    EXPECT_EQ(json::parse(clean->body), (json{{"pc", "p"}}));
}

}  // namespace
}  // namespace orvel
