#include "platform/module.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace orvel::platform {

bool display_named() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

Result<std::filesystem::path> program_folder() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program's file: " + ec.message());
    return self.parent_path();
}

Result<Module> Module::load(const std::filesystem::path& file) {
    // Its symbols stay local: the module finds the program's own, the program
    // asks for the module's by name.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(why ? why : "cannot load " + file.string());
    }
    return Module(handle);
}

Result<Module> Module::load_library(std::string_view name, int version) {
    // A bare file name: the loader looks in the system's library folders.
    return load("lib" + std::string(name) + ".so." + std::to_string(version));
}

Result<void*> Module::symbol(const std::string& name) const {
    ::dlerror();
    void* address = ::dlsym(m_handle, name.c_str());
    if (!address) return fail("the module has no " + name);
    return address;
}

}  // namespace orvel::platform
