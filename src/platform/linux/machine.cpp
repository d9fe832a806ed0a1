#include "platform/machine.hpp"

#include "core/files.hpp"

namespace orvel::platform {

Result<std::string> machine_guid_text() {
    // systemd's id first; D-Bus keeps a copy on systems without systemd.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto text = read_file(path);
        if (text) return *text;
    }
    return fail("no machine id");
}

std::string_view system_name() { return "linux"; }

}  // namespace orvel::platform
