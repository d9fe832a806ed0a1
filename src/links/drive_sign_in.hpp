#pragma once
// The Google Drive sign-in: Google's installed-application flow (an
// authorization code with PKCE) whose redirect comes back to a listener on
// 127.0.0.1 at a port the system picks. What it keeps goes into gdrive.json.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/sign_in_callback.hpp"
#include "app/endpoints.hpp"
#include "links/deps.hpp"

namespace orvel {

class DriveStore;

namespace gdrive {

// Google's read-only Drive scope, then "email".
inline constexpr std::string_view k_drive_scope = "https://www.googleapis.com/auth/drive.readonly email";

inline constexpr std::string_view k_no_client = "Add the Google client id and secret first (Google Drive card).";
inline constexpr std::string_view k_connected_page =
    "Google Drive is connected. You can close this tab and go back to Orvel Desktop.";

// "http://127.0.0.1:{port}", no path.
std::string drive_redirect_uri(std::uint16_t port);

// The authorization address with its nine pairs in their fixed order.
std::string drive_authorize_url(const Endpoints& endpoints, std::string_view client_id, std::string_view redirect,
                                const Pkce& pkce);

// What one request to the listener decides: any path; a query without
// "code" and "error" is waited past.
CallbackDecision decide_drive_callback(std::string_view request, std::string_view expected_state);

struct DriveSignInOptions {
    // The platform's opener when empty; tests hand in a stand-in browser.
    OpenBrowser open_browser;
};

// The whole sign-in: gives the account's e-mail address (empty when Google
// named none) or the failure text, which is also logged. A failure leaves
// gdrive.json (`drive`) as it was.
Task<Result<std::string>> gdrive_sign_in(DriveDeps deps, DriveSignInOptions options = {});

}  // namespace gdrive
}  // namespace orvel
