/*
 * Picks the shell at run time: the window's one from a loaded module, or the headless one when any
 * earlier step falls short, with the cheapest test first. `parts` is moved into the headless shell
 * on those early ways out, and lent by pointer to the module's maker once its display has opened.
 */
#include "shell/shell_module.hpp"

#include <cstdio>

#include "platform/module.hpp"
#include "shell/headless/headless_shell.hpp"

namespace orvel {

Result<std::unique_ptr<Shell>> make_desktop_shell(ShellParts parts) {
    // Checked before loading: without a display the module's libraries would
    // cost tens of megabytes for nothing.
    if (!platform::display_named()) {
        std::fputs("Orvel Desktop: no display; running without window and tray\n", stderr);
        return headless_shell(std::move(parts));
    }
    auto folder = platform::program_folder();
    auto module = folder ? platform::Module::load(*folder / k_shell_module_file)
                         : Result<platform::Module>(tl::unexpected(folder.error()));
    auto open_display = module ? module->symbol(k_shell_module_open_display) : Result<void*>(nullptr);
    auto make = module ? module->symbol(k_shell_module_make) : Result<void*>(nullptr);
    // Both names are looked up before either function is called. After a failed load the two
    // lookups hold a null that counts as success, so `module` has to be tested first.
    if (!module || !open_display || !make) {
        std::string why = !module ? module.error() : !open_display ? open_display.error() : make.error();
        std::fprintf(stderr, "Orvel Desktop: the window could not be loaded (%s); running without window and tray\n",
                     why.c_str());
        return headless_shell(std::move(parts));
    }
    if (!reinterpret_cast<ShellModuleOpenDisplay*>(*open_display)()) {
        std::fputs("Orvel Desktop: no display; running without window and tray\n", stderr);
        return headless_shell(std::move(parts));
    }
    std::unique_ptr<Shell> shell;
    std::string error;
    // From here a failure goes back to the caller; there is no headless fallback any more.
    if (!reinterpret_cast<ShellModuleMake*>(*make)(&parts, &shell, &error)) return fail(error);
    return shell;
}

}  // namespace orvel
