#pragma once
// A tray icon. Where the desktop runs a status-notifier host (GNOME, KDE …)
// it goes through Ayatana AppIndicator, whose protocol lets the host open the
// menu on any click, so the icon's own clicks are not reported there. On a
// classic notification area (XEmbed: XFCE, MATE, LXDE …) it is a status icon
// of its own that reports its clicks and opens the menu on a right click.

#include <filesystem>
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
    Result<void> make_indicator(const TrayIcon& config, const std::filesystem::path& icon_path);
    void make_status_icon(Shell& shell, const TrayIcon& config);

    GObject* m_indicator = nullptr;
    GObject* m_status_icon = nullptr;
    std::unique_ptr<struct IconHandlers> m_handlers;
    GtkWidget* m_menu = nullptr;
    std::vector<std::unique_ptr<Item>> m_items;
};

}  // namespace orvel::gtk
