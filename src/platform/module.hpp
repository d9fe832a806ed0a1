#pragma once
// Parts of the program kept in files of their own and loaded only when they
// are needed (the window's shell pulls in a large toolkit that a program
// without a display never uses).

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"

namespace orvel::platform {

// Whether this session names a graphical display the program could open a
// window on (on Linux: DISPLAY or WAYLAND_DISPLAY set and not empty).
bool display_named();

// The folder of the running program's file.
Result<std::filesystem::path> program_folder();

// A loaded module. It stays loaded for the rest of the process: the libraries
// it brings along keep threads and handlers that outlive any owner here.
class Module {
public:
    static Result<Module> load(const std::filesystem::path& file);
    // A library of the system's, found by the system's loader from its name
    // and the version of its binary interface ("curl", 4: libcurl.so.4 here).
    static Result<Module> load_library(std::string_view name, int version);
    // The address of the exported `name`; an error when the module has none.
    Result<void*> symbol(const std::string& name) const;
    // The exported function `name` into `into`, a pointer of its declared
    // type (decltype(&::the_function), from the library's own header).
    template <class F>
    Result<void> resolve(const std::string& name, F& into) const {
        static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>);
        auto address = symbol(name);
        if (!address) return tl::unexpected(address.error());
        into = reinterpret_cast<F>(*address);
        return {};
    }

private:
    explicit Module(void* handle) : m_handle(handle) {}
    void* m_handle = nullptr;
};

}  // namespace orvel::platform
