#pragma once
// A tray icon through Ayatana AppIndicator. The indicator protocol lets the
// notification area open the menu on any click, so the icon's own click
// events are not reported on this backend: the menu carries every action.

#include <memory>

#include "shell/gtk/gtk_internal.hpp"

namespace orvel::gtk {

class Tray {
public:
    static Result<std::unique_ptr<Tray>> create(Shell& shell, TrayIcon config);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    struct Item;

private:
    Tray() = default;
    GObject* m_indicator = nullptr;
    GtkWidget* m_menu = nullptr;
    std::vector<std::unique_ptr<Item>> m_items;
};

}  // namespace orvel::gtk
