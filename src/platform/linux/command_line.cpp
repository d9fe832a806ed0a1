/*
 * Reads the process's own arguments from /proc/self/cmdline, where a zero byte ends each one, and
 * drops the program name; an unreadable file gives an empty list.
 */
#include "platform/command_line.hpp"

#include <fstream>
#include <iterator>

namespace orvel::platform {

std::vector<std::string> command_line_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        // Empty arguments survive: "p\0\0b\0" splits into p, an empty string and b.
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace orvel::platform
