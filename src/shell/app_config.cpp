#include "shell/app_config.hpp"

namespace orvel {
namespace {

WindowConfig main_window() {
    WindowConfig w;
    w.label = std::string(k_main_window);
    // A second copy finds the running one by this title; it never changes.
    w.title = std::string(k_main_window_title);
    w.page = "/index.html";
    w.width = 960;
    w.height = 760;
    w.min_width = 420;
    w.min_height = 500;
    w.visible = false;  // the set-up step decides whether to show it
    w.dark_theme = true;
    w.background = Rgba{0, 0, 0, 255};  // the page's own background: no white flash
    w.file_drop = true;
    w.zoom_hotkeys = false;
    w.private_storage = false;
    return w;
}

}  // namespace

AppContext app_context() {
    AppContext c;
    c.product_name = "Orvel Desktop";
    // The update check reports the same constant; change both together.
    c.version = ORVEL_VERSION;
    c.identifier = "com.quarn.orvel.desktop";
    c.description = "Orvel Desktop: answers chats from the Orvel phone app with GPT or Ollama models";
    c.short_name = "orvel-desktop";
    c.windows.push_back(main_window());
    c.ui_files = embedded_ui_files();
    c.default_window_icon = AppIcon{32, 32, embedded_window_icon_rgba()};
    return c;
}

const WindowConfig* find_window(const AppContext& context, std::string_view label) {
    for (const auto& w : context.windows)
        if (w.label == label) return &w;
    return nullptr;
}

}  // namespace orvel
