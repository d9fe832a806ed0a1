/*
 * Opens regular files and reads them whole, in pieces or by lines, while bounding what is held in
 * memory. open_plain_file checks what it has opened and hands back a reader with the file's size
 * and identity. read_plain_file loops over such a reader, and for_each_line takes any FileReader
 * from where it stands.
 */
#include "platform/plain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/files.hpp"

namespace orvel::platform {
namespace {

// Owns the descriptor. Copies are ruled out because each would close the same number, which may by
// then belong to another file.
class FdReader final : public FileReader {
public:
    explicit FdReader(int fd) : m_fd(fd) {}
    ~FdReader() override { ::close(m_fd); }
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;

    // May give fewer bytes than there is room for, so callers loop until it gives 0, the end of
    // the file.
    Result<std::size_t> read_into(char* into, std::size_t room) override {
        while (true) {
            ssize_t n = ::read(m_fd, into, room);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(system_error_text(errno));
            return static_cast<std::size_t>(n);
        }
    }

private:
    int m_fd;
};

std::string too_large(std::size_t limit) { return fmt::format("larger than {} bytes", limit); }

}  // namespace

Result<std::string> FileReader::read_some(std::size_t limit) {
    std::string piece(limit, '\0');
    auto got = read_into(piece.data(), limit);
    if (!got) return fail(got.error());
    piece.resize(*got);
    return piece;
}

Result<PlainFile> open_plain_file(const std::filesystem::path& path, LastLink links, std::uint64_t offset) {
    // O_NONBLOCK: a pipe put in the file's place must not hold the open (a
    // pipe with no writer would). A regular file reads the same either way.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == LastLink::refuse ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail(system_error_text(errno));
    // The reader owns fd from here on, so the early returns below close it.
    auto reader = std::make_unique<FdReader>(fd);
    struct stat info {};
    // Asks about the open descriptor, not the path, so the answer holds for what is read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    // An offset past the end is no error; reads then give 0 bytes. The size handed back stays that
    // of the whole file.
    if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(system_error_text(errno));
    FileIdentity identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return PlainFile{std::move(reader), static_cast<std::uint64_t>(info.st_size), identity};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
                     static_cast<std::uint64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t limit, LastLink links) {
    auto file = open_plain_file(path, links);
    if (!file) return fail(file.error());
    if (file->size > limit) return fail(too_large(limit));
    // What the size said, and one byte more to see a file that grew past the
    // limit meanwhile; never more.
    std::string out;
    out.resize(static_cast<std::size_t>(file->size) + 1);
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) {
            // A full buffer may mean there is more. With limit 10 and size 4 it starts at 5 bytes,
            // grows to 11, and filling those 11 proves the file too large.
            if (out.size() > limit) return fail(too_large(limit));
            std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
            out.resize(std::min(cap, std::max<std::size_t>(out.size() * 2, 64 * 1024)));
        }
        auto got = file->reader->read_into(out.data() + used, out.size() - used);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        used += *got;
    }
    if (used > limit) return fail(too_large(limit));
    out.resize(used);
    return out;
}

// Calls visit for each line without its line feed, empty lines included; the view holds only
// during that call. A false from visit ends the reading as a success.
Result<void> for_each_line(FileReader& reader, std::size_t line_limit,
                           const std::function<bool(std::string_view)>& visit) {
    constexpr std::size_t k_piece = 64 * 1024;
    std::string buffer;
    std::size_t used = 0;     // bytes of `buffer` not yet handed on
    bool skipping = false;    // inside a line found too long
    while (true) {
        std::size_t want = std::min(k_piece, line_limit + 1);
        if (buffer.size() < used + want) buffer.resize(used + want);
        auto got = reader.read_into(buffer.data() + used, want);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        std::size_t start = 0;
        std::size_t end = used + *got;
        // Bytes before `used` were searched last time. The buffer may hold old bytes past `end`,
        // so a feed found there doesn't count; npos fails the same test.
        for (std::size_t feed = buffer.find('\n', used); feed < end; feed = buffer.find('\n', start)) {
            if (!skipping && !visit(std::string_view(buffer).substr(start, feed - start))) return {};
            skipping = false;
            start = feed + 1;
        }
        used = end - start;
        // An unfinished line past the limit is dropped up to its feed. With limit 4, "abcdefg" is
        // given up after "abcde", and the line after it is visited as usual.
        if (skipping || used > line_limit) {
            skipping = true;
            used = 0;
        } else {
            buffer.erase(0, start);
        }
    }
    // A last line without a line feed still counts.
    if (used > 0 && !skipping) visit(std::string_view(buffer).substr(0, used));
    return {};
}

}  // namespace orvel::platform
