#include <cstdio>

#include "app/app_main.hpp"
#include "app/setup.hpp"
#include "platform/open_files.hpp"
#include "shell/headless/headless_shell.hpp"
#ifdef ORVEL_HAVE_GTK_SHELL
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace {

orvel::Result<std::unique_ptr<orvel::Shell>> make_shell(orvel::ShellParts parts) {
#ifdef ORVEL_HAVE_GTK_SHELL
    if (orvel::gtk::open_display()) return orvel::gtk::make_shell(std::move(parts));
#endif
    std::fputs("Orvel Desktop: no display; running without window and tray\n", stderr);
    return std::unique_ptr<orvel::Shell>(std::make_unique<orvel::HeadlessShell>(std::move(parts)));
}

}  // namespace

int main() {
    // Before any thread or connection: the local API may need many handles.
    if (auto raised = orvel::platform::raise_open_file_limit(); !raised)
        std::fprintf(stderr, "Orvel Desktop: couldn't raise the open-file limit: %s\n", raised.error().c_str());
    return orvel::app_main({make_shell, [](orvel::Shell& shell) { return orvel::app_setup(shell); },
                            orvel::app_finish});
}
