#pragma once
// The settings of the running program: the one record in memory, and its
// saves to settings.json.
//
// settings.json is read once at start; afterwards this record is the truth
// and every change rewrites the whole file.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "app/activity_log.hpp"
#include "app/settings.hpp"
#include "app/window_events.hpp"

namespace orvel {

namespace platform { class SecretProtector; }

class SettingsStore {
public:
    // Saves go to `path`, their secrets protected with `secrets`; a failed
    // save is logged to `log`, and every saved change is told through `events`.
    SettingsStore(Settings settings, std::filesystem::path path,
                  std::shared_ptr<platform::SecretProtector> secrets, ActivityLog& log,
                  const WindowEvents& events);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // A complete copy of the settings, taken under the lock.
    Settings snapshot() const;
    // What `take` picks from the settings, read under the lock, for a caller
    // that needs a field or two instead of a copy of them all. `take` must
    // not block; what it gives back is copied out.
    template <class Take>
    auto read(Take&& take) const {
        return m_settings.with([&](const Settings& settings) { return take(settings); });
    }

    // The one way to change them: `change` runs under the lock, then the
    // record is saved and the window told. `change` must not block. Gives
    // how the save went; the change is in force either way, so only a change
    // that may outlive a failed save (a renewed sign-in whose old one is
    // spent) belongs here: any other goes through `commit`.
    [[nodiscard]] Result<void> change(const std::function<void(Settings&)>& change);

    // A change that is made only once it is on disk: `change` runs on a copy
    // of the record, the copy is saved, and only then does `change` run on
    // the record itself (so it runs twice, and must do the same to both). A
    // failed save leaves the record as it was, tells the window nothing, and
    // is given back, so that no answer says a change was made that a restart
    // would undo. `change` must not block.
    [[nodiscard]] Result<void> commit(const std::function<void(Settings&)>& change);

    // The same for a change that is not always worth a save: the record is
    // saved and the window told only when `change` returns true; otherwise the
    // change stays in memory until the next save. Gives what `change` returned.
    bool change_if(const std::function<bool(Settings&)>& change);

    // Saves the current record. Saves are serialised, so the file always ends
    // up holding the newest record. A failure leaves memory unchanged, logs
    // one "err" line and is given back for callers that report it.
    [[nodiscard]] Result<void> save();

private:
    // Writes `snapshot`; m_save_lock held. A failure is logged.
    Result<void> write(const Settings& snapshot);

public:

    // The `claude_account` of the record saved last; empty before the first save.
    std::string saved_claude_account() const;

private:
    Guarded<Settings> m_settings;
    // Held from the snapshot to the end of its write, around the record's own
    // lock: a save that began later always lands later, so the file never goes
    // back to an older record.
    std::mutex m_save_lock;
    Guarded<std::string> m_saved_claude_account;
    const std::filesystem::path m_path;
    const std::shared_ptr<platform::SecretProtector> m_secrets;
    ActivityLog& m_log;
    const WindowEvents& m_events;
};

}  // namespace orvel
