/*
 * Turns starting at login on and off for one program by writing or removing a desktop entry file.
 * enable() puts the program's own path before the stored arguments, has autostart_entry_text()
 * build the file's text and writes it in one atomic step. Whether it is on is kept nowhere but on
 * disk: enable(), disable() and is_enabled() meet at entry_path(), so the entry name must stay the
 * same between runs.
 */
#include "platform/autostart.hpp"

#include <cstdlib>

#include "core/files.hpp"
#include "platform/process.hpp"

namespace orvel::platform {
namespace {

std::filesystem::path autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is passed over, and the folder under HOME is used instead.
    if (config != nullptr && *config == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : ".") / ".config" / "autostart";
}

// One argument of an Exec line: quoted when it holds anything the launcher
// would read specially, with the launcher's escapes inside the quotes.
std::string exec_argument(const std::string& arg) {
    // An empty argument counts as not plain: it must come out as "" or it would vanish from the
    // line.
    bool plain = !arg.empty() && arg.find_first_of(" \t\"'\\><~|&;$*?#()`=%") == std::string::npos;
    std::string out;
    if (!plain) out += '"';
    for (char c : arg) {
        // The launcher reads a lone percent sign as the start of a field code, so 50% is written
        // as "50%%".
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (!plain) out += '"';
    // The entry file itself reads "\\" as one backslash.
    std::string escaped;
    // This second pass works on the quoted text: a$b first becomes "a\$b" and then "a\\$b", which
    // the two readings turn back into a$b.
    for (char c : out) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

Result<std::string> autostart_entry_text(const std::string& display_name, const std::vector<std::string>& argv) {
    std::string exec;
    for (const auto& arg : argv) {
        // A line break would end the Exec line early and let the rest be read as another key.
        if (arg.find_first_of("\r\n") != std::string::npos) return fail("a start-up argument holds a line break");
        if (!exec.empty()) exec += ' ';
        exec += exec_argument(arg);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + display_name + "\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Autostart::Autostart(std::string entry_name, std::string display_name, std::vector<std::string> args)
    : m_entry_name(std::move(entry_name)), m_display_name(std::move(display_name)), m_args(std::move(args)) {}

std::filesystem::path Autostart::entry_path() const { return autostart_dir() / (m_entry_name + ".desktop"); }

Result<void> Autostart::enable() const {
    auto exe = current_executable();
    if (exe.empty()) return fail("the program's own path is unknown");
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), m_args.begin(), m_args.end());
    auto text = autostart_entry_text(m_display_name, argv);
    if (!text) return tl::unexpected(text.error());
    return write_file_atomic(entry_path(), *text);
}

Result<void> Autostart::disable() const {
    std::error_code ec;
    // Removing a file that isn't there sets no error, so disabling twice succeeds.
    std::filesystem::remove(entry_path(), ec);
    if (ec) return fail(entry_path().string() + ": " + ec.message());
    return {};
}

bool Autostart::is_enabled() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(entry_path(), ec);
}

}  // namespace orvel::platform
