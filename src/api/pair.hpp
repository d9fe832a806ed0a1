#pragma once
// Pairing of phones: a phone that shows the current code of the person's
// authenticator app gets a device token once.

#include <memory>

#include "core/async.hpp"
#include "http/api.hpp"
#include "api/deps.hpp"

namespace orvel {

// POST /v1/orvel/pair: a right code gives a new verified phone its token.
Task<http::Reply> post_pair(ApiDeps deps, http::Request request);

// GET /v1/orvel/devices and POST /v1/orvel/devices/forget.
Task<http::Reply> get_devices(ApiDeps deps, http::Request request);
Task<http::Reply> post_devices_forget(ApiDeps deps, http::Request request);

}  // namespace orvel
