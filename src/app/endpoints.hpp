#pragma once
// The fixed outside addresses the program talks to. Tests hand the program a
// record that points at fakes on the loopback address.
//
// The maker's own hosts (relay, downloads, account, pairing page) belong to
// the deployment: the ".invalid" names below are placeholders that a release
// build replaces with the real hosts.

#include <string>

namespace orvel {

struct Endpoints {
    // The OpenAI API, base address without a trailing "/".
    std::string openai_api = "https://api.openai.com";
    // The ChatGPT sign-in service (authorize and token endpoints), base
    // address without a trailing "/".
    std::string chatgpt_issuer = "https://auth.openai.com";
    // The public client registered for the ChatGPT sign-in (PKCE, no secret).
    std::string chatgpt_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
    // The ChatGPT backend, base address without a trailing "/"; the Codex
    // paths ("/backend-api/codex/…") are appended.
    std::string chatgpt_backend = "https://chatgpt.com";
    // Google's OAuth endpoints for the Drive sign-in: the authorization page,
    // the token endpoint and the user-information endpoint, whole addresses.
    std::string google_authorize = "https://accounts.google.com/o/oauth2/v2/auth";
    std::string google_token = "https://oauth2.googleapis.com/token";
    std::string google_userinfo = "https://www.googleapis.com/oauth2/v2/userinfo";
    // Google's page of the apps that have access to an account, as the
    // person types it (no scheme).
    std::string google_permissions_page = "myaccount.google.com/permissions";
    // Google's Drive API, version 3, base address without a trailing "/".
    std::string google_drive = "https://www.googleapis.com/drive/v3";
    // The route tool's geocoder (a Nominatim search service), router (an
    // OSRM route service) and the web map whose directions page it links to,
    // base addresses without a trailing "/".
    std::string geocoder = "https://nominatim.openstreetmap.org";
    std::string router = "https://router.project-osrm.org";
    std::string web_map = "https://www.google.com";
    // The maker's web site, named in the user agent that public services
    // ask their callers to send.
    std::string maker_site = "https://orvel.invalid";
    // The maker's relay: the default of the `bridge_url` setting.
    std::string relay = "https://relay.orvel.invalid/bridge";
    // The host of the maker's pairing page, which the pairing QR code links to.
    std::string pairing_host = "pair.orvel.invalid";
    // The maker's download feed for self-update.
    std::string update_feed = "https://downloads.orvel.invalid/downloads/desktop.json";
    // Test builds may allow plain http to loopback fakes; the product never does.
    bool allow_loopback_http = false;
};

// The product's record.
inline const Endpoints& default_endpoints() {
    static const Endpoints endpoints;
    return endpoints;
}

}  // namespace orvel
