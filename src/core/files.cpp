#include "core/files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvel {

std::string system_error_text(int err) { return std::strerror(err); }

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        return fail("couldn't open " + path.string() + ": " + system_error_text(err));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return fail("couldn't read " + path.string());
    return buf.str();
}

}  // namespace orvel
