#include "platform/atomic_file.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

std::mutex& path_lock(const fs::path& path) {
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(registry_lock);
    auto& slot = locks[fs::absolute(path).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileKind kind) {
    std::lock_guard lock(path_lock(path));
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("couldn't create " + path.parent_path().string() + ": " + ec.message());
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
