#include "app/settings_store.hpp"

#include "core/files.hpp"
#include "platform/secrets.hpp"

namespace orvel {

SettingsStore::SettingsStore(Settings settings, std::filesystem::path path,
                             std::shared_ptr<platform::SecretProtector> secrets, ActivityLog& log,
                             const WindowEvents& events)
    : m_settings(std::move(settings)), m_path(std::move(path)),
      m_secrets(secrets ? std::move(secrets) : platform::user_secret_protector()), m_log(log), m_events(events) {}

Settings SettingsStore::snapshot() const { return m_settings.copy(); }

Result<void> SettingsStore::change(const std::function<void(Settings&)>& change) {
    m_settings.with(change);
    auto saved = save();
    m_events.state_changed();
    return saved;
}

bool SettingsStore::change_if(const std::function<bool(Settings&)>& change) {
    if (!m_settings.with(change)) return false;
    save();
    m_events.state_changed();
    return true;
}

Result<void> SettingsStore::save() {
    Result<void> saved;
    {
        std::lock_guard lock(m_save_lock);
        Settings snapshot = m_settings.copy();
        m_saved_claude_account.replace(snapshot.claude_account);
        auto text = settings_file_text(snapshot, *m_secrets);
        if (text) saved = write_file_atomic(m_path, *text, FileKind::secret);
        else saved = tl::unexpected(text.error());
    }
    if (!saved) m_log.add("err", "Couldn't save the settings: " + saved.error());
    return saved;
}

std::string SettingsStore::saved_claude_account() const { return m_saved_claude_account.copy(); }

}  // namespace orvel
