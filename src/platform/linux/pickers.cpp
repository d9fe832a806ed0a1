#include "platform/pickers.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace orvel::platform {
namespace {

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// zenity matches patterns case-sensitively, while the person expects
// "photo.JPG" to count as a picture: each extension goes in both cases.
std::string zenity_filter(const FileDialog& dialog) {
    std::string patterns;
    for (const auto& ext : dialog.extensions) {
        std::string upper = ext;
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        for (const auto& form : {to_lower_ascii(ext), upper}) {
            if (!patterns.empty()) patterns += ' ';
            patterns += "*." + form;
        }
    }
    return fmt::format("{} | {}", dialog.filter_name, patterns);
}

std::vector<std::string> zenity_argv(const FileDialog& dialog) {
    std::vector<std::string> argv = {"zenity", "--file-selection", "--title=" + dialog.title};
    switch (dialog.choose) {
    case FileDialog::Choose::files:
        // One path a line: "|", zenity's own separator, may be part of a name.
        argv.push_back("--multiple");
        argv.push_back("--separator=\n");
        break;
    case FileDialog::Choose::folder: argv.push_back("--directory"); break;
    case FileDialog::Choose::one_file: break;
    }
    if (!dialog.extensions.empty()) argv.push_back("--file-filter=" + zenity_filter(dialog));
    return argv;
}

// zenity ends its answer with a line feed and adds nothing else, so a name
// that begins or ends with a blank keeps it.
std::vector<std::string> chosen_paths(const std::string& out, FileDialog::Choose choose) {
    std::vector<std::string> paths;
    std::string text = decode_lossy(out);
    if (choose != FileDialog::Choose::files) {
        if (text.ends_with('\n')) text.pop_back();
        if (!text.empty()) paths.push_back(std::move(text));
        return paths;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

}  // namespace

Result<std::vector<std::string>> show_file_dialog(const FileDialog& dialog) {
    if (!has_display()) return std::vector<std::string>{};
    ProcessRequest request;
    request.argv = zenity_argv(dialog);
    request.time_limit = k_dialog_time_limit;
    auto finished = run_process(request);
    if (!finished) return fail(fmt::format("zenity (the file dialog program) couldn't be started: {}", finished.error()));
    // Cancel, a dialog that couldn't be shown and one closed by the time
    // limit all print nothing; the exit code adds nothing to that.
    return chosen_paths(finished->out, dialog.choose);
}

}  // namespace orvel::platform
