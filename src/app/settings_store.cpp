#include "app/settings_store.hpp"

#include "core/files.hpp"
#include "platform/atomic_file.hpp"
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
    // What goes through here may wait in memory for a later save anyway (a
    // phone's last use, a name derived again at every start); a failed save
    // is logged by `write`.
    (void)save();
    m_events.state_changed();
    return true;
}

Result<void> SettingsStore::commit(const std::function<void(Settings&)>& change) {
    {
        std::lock_guard lock(m_save_lock);
        // A change that saves meanwhile waits for this lock and saves the
        // record with this change in it; one kept in memory only (a phone's
        // use noted) stays in the record, which the copy would have lost.
        Settings next = m_settings.copy();
        change(next);
        auto saved = write(next);
        if (!saved) return saved;
        m_settings.with(change);
    }
    m_events.state_changed();
    return {};
}

Result<void> SettingsStore::save() {
    std::lock_guard lock(m_save_lock);
    return write(m_settings.copy());
}

Result<void> SettingsStore::write(const Settings& snapshot) {
    m_saved_claude_account.replace(snapshot.claude_account);
    Result<void> saved;
    auto text = settings_file_text(snapshot, *m_secrets);
    if (text) saved = platform::write_file_atomic(m_path, *text, platform::FileKind::secret);
    else saved = tl::unexpected(text.error());
    if (!saved) m_log.add("err", "Couldn't save the settings: " + saved.error());
    return saved;
}

std::string SettingsStore::saved_claude_account() const { return m_saved_claude_account.copy(); }

}  // namespace orvel
