#pragma once
// The system's dialogs for choosing files or a folder. The window can't open
// native dialogs itself, so its picker commands come here; each call shows
// one dialog and blocks until the person closes it (run it on the blocking
// pool). Linux: zenity.

#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvel::platform {

// A dialog left open longer than this is closed as if cancelled, so a
// forgotten dialog doesn't hold a blocking thread for the rest of the run.
inline constexpr std::chrono::minutes k_dialog_time_limit{60};

struct FileDialog {
    enum class Choose { files, one_file, folder };
    Choose choose = Choose::one_file;
    std::string title;
    // A named filter of file extensions (without the dot); none: every file.
    std::string filter_name;
    std::vector<std::string> extensions;
};

// The chosen paths in the order the dialog gave them (one at most unless
// several files were asked for); none when the person cancelled or no
// dialog can be shown here (no display). Fails only when the dialog program
// can't be started, with a text that names it and the system's reason.
Result<std::vector<std::string>> show_file_dialog(const FileDialog& dialog);

}  // namespace orvel::platform
