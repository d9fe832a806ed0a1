#pragma once
// Pictures for agents and for the phone's picture route: the phone draws
// them when its app is open, else ChatGPT image generation on the person's
// own sign-in; the `make_image` tool saves the result as a PNG.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "tools/deps.hpp"
#include "tools/picture_requests.hpp"
#include "tools/tool_result.hpp"

namespace orvel::tools {

// A picture stream that hasn't ended in this long is given up.
inline constexpr std::chrono::minutes k_chatgpt_picture_limit{10};
// The model asked for when the model list names no ChatGPT model.
inline constexpr std::string_view k_fallback_picture_model = "gpt-6-astra";
// The largest file an agent can give to work from.
inline constexpr std::uintmax_t k_source_picture_limit = 50 * 1024 * 1024;

// A picture's media type from the start of its Base64 data.
std::string_view picture_media_type(std::string_view base64);

// An "input_image" part for a picture given as Base64, with or without a
// data address ("data:…;base64,") in front.
nlohmann::json picture_input_part(std::string_view picture);

// The Codex request body that asks for one picture.
nlohmann::json picture_request_body(const std::string& model, const std::string& prompt,
                                    const std::vector<std::string>& pictures, const std::string& cache_key);

// One picture from ChatGPT, as Base64 text; the failure is a text for the person.
Task<Result<std::string>> chatgpt_picture(ToolsDeps deps, std::string prompt, std::vector<std::string> pictures);

// One picture from the phone, waited for up to five minutes.
Task<Result<std::string>> ask_phone_for_picture(std::shared_ptr<Clock> clock,
                                                std::shared_ptr<PictureRequests> requests, std::string prompt,
                                                std::vector<std::string> pictures);

// `first` and then `next`, a sentence after it: a full stop goes between
// them unless `first` ends its sentence already ("… and sign in." stays so).
std::string then_sentence(std::string_view first, std::string_view next);

// The phone first when its app is open, else (or when it fails) ChatGPT.
Task<Result<std::string>> make_picture(ToolsDeps deps, std::shared_ptr<PictureRequests> requests, std::string prompt,
                                       std::vector<std::string> pictures);

// The `make_image` tool: {prompt, images, save_to}.
Task<ToolResult> make_image(ToolsDeps deps, std::shared_ptr<PictureRequests> requests, nlohmann::json arguments);

}  // namespace orvel::tools
