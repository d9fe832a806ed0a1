/*
 * Makes jobs that may block, such as a dialog waiting for a person, and turns their results into
 * JSON. The handler only packs the job; the dialog or scan runs when the job does. A picker's
 * answer depends on its dialog: an array for several files, one text otherwise.
 */
#include "commands/picker_commands.hpp"

#include <utility>

#include "core/json_io.hpp"

namespace orvel {
namespace {

using platform::FileDialog;

FileDialog files_dialog() { return {FileDialog::Choose::files, std::string(k_pick_files_title), {}, {}}; }

FileDialog folder_dialog() { return {FileDialog::Choose::folder, std::string(k_pick_folder_title), {}, {}}; }

FileDialog picture_dialog() {
    return {FileDialog::Choose::one_file, std::string(k_pick_picture_title), "Pictures",
            {"png", "jpg", "jpeg", "gif", "webp", "bmp"}};
}

// A cancelled dialog answers an empty list (several files) or an empty text.
Result<OrderedJson> dialog_answer(const decltype(CommandServices::file_dialog)& show, const FileDialog& dialog) {
    auto chosen = show(dialog);
    if (!chosen) return tl::unexpected(chosen.error());
    // The choice made in the dialog's description, not the number of paths, sets the answer's
    // form: one file picked here is still an array of one.
    if (dialog.choose == FileDialog::Choose::files) return OrderedJson(std::move(*chosen));
    return OrderedJson(chosen->empty() ? std::string() : std::move(chosen->front()));
}

void add_picker(CommandTable& table, std::string name, FileDialog (*dialog)()) {
    add_blocking_job(table, std::move(name), [dialog](const CommandContext& c, const CommandCall&) -> Result<BlockingJob> {
        // The job copies the service and the plain function pointer, as the context reference may
        // be gone when it runs.
        return BlockingJob([show = c.services.file_dialog, dialog] { return dialog_answer(show, dialog()); });
    });
}

}  // namespace

void add_picker_commands(CommandTable& table) {
    add_picker(table, "pick_files", files_dialog);
    add_picker(table, "pick_folder", folder_dialog);
    add_picker(table, "pick_picture", picture_dialog);
    // The My AI page shows no apps rather than an error when the scan fails.
    add_blocking_job(table, "ai_apps", [](const CommandContext& c, const CommandCall&) -> Result<BlockingJob> {
        return BlockingJob([scan = c.services.scan_apps]() -> Result<OrderedJson> {
            try {
                return ai_apps_json(scan());
            } catch (...) {
                // Catches whatever the scan or the conversion throws, so no exception leaves the
                // job.
                return OrderedJson::array();
            }
        });
    });
}

}  // namespace orvel
