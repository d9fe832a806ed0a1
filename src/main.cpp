#include <cstdio>

#include "program/setup.hpp"
#include "platform/heap.hpp"
#include "platform/open_files.hpp"
#include "shell/shell_module.hpp"

int main() {
    orvel::platform::keep_large_buffers_for_reuse();
    // Before any thread or connection: the local API may need many handles.
    if (auto raised = orvel::platform::raise_open_file_limit(); !raised)
        std::fprintf(stderr, "Orvel Desktop: couldn't raise the open-file limit: %s\n", raised.error().c_str());
    // Filled by the set-up step; the window's commands and the finish use it,
    // all on the shell's event loop thread.
    orvel::Program program;
    return orvel::app_main(orvel::program_start(program, orvel::make_desktop_shell, orvel::program_setup_options));
}
