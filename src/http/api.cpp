/*
 * Builds unstreamed answers by filling a Response in field order: status, headers, body.
 */
#include "http/api.hpp"

#include "core/json_io.hpp"

namespace orvel::http {

Response text_response(int status, std::string text) {
    Response response{status, {}, std::move(text)};
    // The text isn't converted here, so callers must pass UTF-8.
    response.headers.set("content-type", "text/plain; charset=utf-8");
    return response;
}

Response json_response(int status, const nlohmann::json& value) {
    Response response{status, {}, dump_compact(value)};
    response.headers.set("content-type", "application/json");
    return response;
}

// Sets no content-type, as there is no body to describe.
Response empty_response(int status) { return Response{status, {}, {}}; }

}  // namespace orvel::http
