#pragma once
// The fixed configuration the desktop shell is started with: who the program
// is, its one window, the embedded front end and the default window icon.
// Nothing in it comes from a file or the environment.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/embedded_ui.hpp"

namespace orvel {

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;  // path inside the embedded front end
    int width = 0, height = 0;  // logical pixels
    int min_width = 0, min_height = 0;
    bool visible = false;        // shown at creation
    bool dark_theme = true;
    Rgba background;             // before the page paints
    bool file_drop = true;
    bool zoom_hotkeys = false;
    bool private_storage = false;  // true would forget local storage at exit
};

struct AppIcon {
    unsigned width = 0, height = 0;
    std::span<const unsigned char> rgba;  // width * height * 4 bytes
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the application data folder
    std::string description;
    std::string short_name;
    std::vector<WindowConfig> windows;
    std::span<const EmbeddedFile> ui_files;
    AppIcon default_window_icon;
};

inline constexpr std::string_view k_main_window = "main";
inline constexpr std::string_view k_main_window_title = "Orvel Desktop";

AppContext app_context();

// The window of that label in the configuration; null when there is none.
const WindowConfig* find_window(const AppContext& context, std::string_view label);

}  // namespace orvel
