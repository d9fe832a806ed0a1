// The entry points by which the program finds the GTK shell in its module.

#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell_module.hpp"

extern "C" {

bool orvel_shell_module_open_display() { return orvel::gtk::open_display(); }

bool orvel_shell_module_make(orvel::ShellParts* parts, std::unique_ptr<orvel::Shell>* shell, std::string* error) {
    auto made = orvel::gtk::make_shell(std::move(*parts));
    if (!made) {
        *error = made.error();
        return false;
    }
    *shell = std::move(*made);
    return true;
}
}

