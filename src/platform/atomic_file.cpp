#include "platform/atomic_file.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// One mutex for each path being written right now. An entry lives while a
// writer holds or waits for it and goes with the last of them: a program that
// writes a new file now and then (pictures, uploads) would otherwise keep one
// mutex for every path it ever wrote.
class PathLocks {
public:
    struct Entry {
        std::mutex lock;
        std::size_t users = 0;
    };

    // Holds the lock of one path from construction to destruction.
    class Held {
    public:
        Held(PathLocks& locks, std::string key) : m_locks(locks), m_key(std::move(key)) {
            m_entry = &m_locks.enter(m_key);
            m_entry->lock.lock();
        }
        ~Held() {
            m_entry->lock.unlock();
            m_locks.leave(m_key);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        PathLocks& m_locks;
        std::string m_key;
        Entry* m_entry;
    };

    std::size_t size() {
        std::lock_guard guard(m_lock);
        return m_entries.size();
    }

private:
    // std::map keeps an entry where it is while others come and go.
    Entry& enter(const std::string& key) {
        std::lock_guard guard(m_lock);
        Entry& entry = m_entries[key];
        ++entry.users;
        return entry;
    }
    void leave(const std::string& key) {
        std::lock_guard guard(m_lock);
        auto found = m_entries.find(key);
        if (found != m_entries.end() && --found->second.users == 0) m_entries.erase(found);
    }

    std::mutex m_lock;
    std::map<std::string, Entry> m_entries;
};

PathLocks& path_locks() {
    // Writes to one path are serialised across the whole process, whoever
    // makes them: the registry has to be the process's one.
    static PathLocks locks;
    return locks;
}

}  // namespace

std::size_t write_locks_in_use() { return path_locks().size(); }

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileKind kind) {
    PathLocks::Held held(path_locks(), fs::absolute(path).lexically_normal().string());
    std::error_code ec;
    if (path.has_parent_path()) {
        if (auto made = make_folders(path.parent_path(), kind); !made)
            return fail("couldn't create " + path.parent_path().string() + ": " + made.error());
    }
    fs::path tmp = path;
    tmp += ".tmp";
    if (auto written = write_file_flushed(tmp, bytes, kind); !written)
        return fail("couldn't write " + tmp.string() + ": " + written.error());
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail("couldn't replace " + path.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace orvel::platform
