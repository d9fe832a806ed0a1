/*
 * Gathers a streamed answer into one bounded string, piece by piece.
 */
#include "backends/chatgpt/upstream.hpp"

namespace orvel {

Task<Result<std::string>> read_answer_body(std::unique_ptr<http::ResponseStream> answer, std::size_t limit) {
    std::string body;
    while (body.size() < limit) {
        auto piece = co_await answer->next();
        if (!piece) co_return fail(piece.error());
        if (!*piece) break;
        // With limit 10 and 8 bytes held, a 5-byte piece adds only 2.
        body.append(**piece, 0, limit - body.size());
    }
    co_return body;
}

}  // namespace orvel
