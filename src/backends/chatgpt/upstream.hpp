#pragma once
// Reading what the ChatGPT services answer, within bounds.

#include <cstddef>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/client.hpp"

namespace orvel {

// The most of an answer body kept for an error text or a token answer.
inline constexpr std::size_t k_answer_body_limit = 1024 * 1024;

// The body of `answer` as far as `limit` bytes (the rest is not read), or the
// client's error text when reading fails.
Task<Result<std::string>> read_answer_body(std::unique_ptr<http::ResponseStream> answer,
                                           std::size_t limit = k_answer_body_limit);

}  // namespace orvel
