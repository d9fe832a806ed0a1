/*
 * Wires up the program's shared state: the constructor settles the fixed parts, then hands them to
 * the stores, and `make_app_state` puts the result behind a shared_ptr, which `hold` needs to keep
 * the whole alive.
 */
#include "app/state.hpp"

#include "platform/secrets.hpp"

namespace orvel {

// Members are built in the order the class declares them, so `clock`, `secrets`, `m_events` and
// `m_log` must stay declared before the stores that take them. The initialisers read the members,
// since the parameters are already moved from.
AppState::AppState(std::shared_ptr<EventSink> events, std::filesystem::path settings_path_,
                   std::shared_ptr<http::Client> client_, Settings settings,
                   std::shared_ptr<platform::SecretProtector> secrets_, std::shared_ptr<Clock> clock_)
    : settings_path(std::move(settings_path_)),
      clock(clock_ ? std::move(clock_) : system_clock()),
      secrets(secrets_ ? std::move(secrets_) : platform::user_secret_protector()),
      client(std::move(client_)),
      m_events(std::move(events)),
      m_log(clock, m_events),
      m_settings(std::move(settings), settings_path, secrets, m_log, m_events),
      m_devices(settings_path, m_log),
      m_link_codes(settings_path, clock, m_log),
      m_server(m_events),
      m_bridge(m_events) {}

std::shared_ptr<AppState> make_app_state(std::shared_ptr<EventSink> events, std::filesystem::path settings_path,
                                         std::shared_ptr<http::Client> client, Settings settings,
                                         std::shared_ptr<platform::SecretProtector> secrets,
                                         std::shared_ptr<Clock> clock) {
    return std::make_shared<AppState>(std::move(events), std::move(settings_path), std::move(client),
                                      std::move(settings), std::move(secrets), std::move(clock));
}

}  // namespace orvel
