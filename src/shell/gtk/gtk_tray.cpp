/*
 * Puts an icon with a menu into the desktop's tray and passes menu choices, and where possible
 * clicks, to the application's callbacks. Tray::create builds the menu first, since both kinds of
 * icon need it, then asks the session bus which kind to make. The indicator route goes through a
 * PNG file on disk; the status icon takes its pixels from memory and has its clicks handled by
 * on_button. Signal handlers receive raw pointers to objects owned by m_items and m_handlers, so
 * these must stay alive while the widgets can still emit. The GTK calls belong on the main thread.
 */
#include "shell/gtk/gtk_tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"

namespace orvel::gtk {

// What on_button needs for each click. The shell and the menu are borrowed; the menu is the Tray's
// own m_menu.
struct IconHandlers {
    Shell* shell;
    GtkWidget* menu;
    bool menu_on_left_click;
    std::function<void(Shell&, const TrayIconEvent&)> on_icon;
};

// Data for one menu entry's signal. Each item is a separate heap object, so its address stays
// valid when m_items grows.
struct Tray::Item {
    Shell* shell;
    std::string id;
    std::function<void(Shell&, const std::string&)> on_menu;
};

namespace {

// The callback was copied into the item, so the configuration may be gone by now. An empty
// callback makes the entry do nothing.
void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Tray::Item*>(data);
    if (item->on_menu) item->on_menu(*item->shell, item->id);
}

// The indicator takes its icon from a file: the icon is written as PNG into
// the program's local data folder.
Result<std::filesystem::path> write_icon_file(const AppIcon& icon, const std::string& identifier,
                                              const std::string& tray_id) {
    GdkPixbuf* pixbuf = pixbuf_of(icon);
    if (pixbuf == nullptr) return fail("the tray icon has no pixels");
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        // The text is copied before g_clear_error frees it.
        std::string why = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("tray icon: " + why);
    }
    // With the identifier "demo" and the tray id "main" this ends in demo/tray/main.png.
    auto path = platform::local_data_dir() / identifier / "tray" / (tray_id + ".png");
    // The PNG data is binary and may hold zero bytes, so its length is passed along.
    auto written = platform::write_file_atomic(path, std::string_view(png, size));
    // Freed before the result is checked, so a failed write releases the buffer too.
    g_free(png);
    if (!written) return fail("tray icon: " + written.error());
    return path;
}

// True when a status-notifier host listens on the session bus; without one
// an indicator would have nowhere to show.
bool has_status_notifier_host() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // Blocks the caller for at most 2000 ms. An error or timeout gives no reply and leaves owned
    // FALSE, so create falls back to the status icon.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

// GDK numbers the buttons from 1 for left; any other number, such as 8, also counts as left.
TrayIconEvent::Button button_of(guint number) {
    if (number == 2) return TrayIconEvent::Button::middle;
    if (number == 3) return TrayIconEvent::Button::right;
    return TrayIconEvent::Button::left;
}

// A right click arrives twice: the press reports down and opens nothing, the release reports up
// and opens the menu. The callback hears of both, and before the menu opens.
gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* h = static_cast<IconHandlers*>(data);
    TrayIconEvent e;
    e.button = button_of(event->button);
    // GDK sends a double click as an extra event besides the ordinary presses and releases. It is
    // reported as down and can't open the menu.
    if (event->type == GDK_2BUTTON_PRESS) {
        e.kind = TrayIconEvent::Kind::double_click;
    } else if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) {
        // A triple press ends here unreported and is left to GTK.
        return FALSE;
    }
    e.state = event->type == GDK_BUTTON_RELEASE ? TrayIconEvent::State::up : TrayIconEvent::State::down;
    if (h->on_icon) h->on_icon(*h->shell, e);
    bool menu_click = e.kind == TrayIconEvent::Kind::click && e.state == TrayIconEvent::State::up &&
                      (e.button == TrayIconEvent::Button::right ||
                       (e.button == TrayIconEvent::Button::left && h->menu_on_left_click));
    if (menu_click) gtk_menu_popup_at_pointer(GTK_MENU(h->menu), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
}

}  // namespace

Result<void> Tray::make_indicator(const TrayIcon& config, const std::filesystem::path& icon_path) {
    // The indicator looks its icon up by name in a folder, so the path is split: tray/main.png
    // gives the folder tray and the name main.
    auto icon_dir = icon_path.parent_path().string();
    auto icon_name = icon_path.stem().string();
    AppIndicator* indicator = app_indicator_new_with_path(config.id.c_str(), icon_name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon_dir.c_str());
    if (indicator == nullptr) return fail("the tray icon could not be made");
    // Stored at once, so the destructor releases it.
    m_indicator = G_OBJECT(indicator);
    app_indicator_set_title(indicator, config.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(m_menu));
    // A new indicator is passive, which keeps it hidden.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void Tray::make_status_icon(Shell& shell, const TrayIcon& config) {
    // The status icon is GTK 3's own XEmbed tray icon, deprecated in favour of
    // the indicator protocol but still the one that classic trays show.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* pixbuf = pixbuf_of(config.icon);
    // A null pixbuf gives an empty icon here, whereas the indicator route fails with an error.
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    gtk_status_icon_set_tooltip_text(icon, config.tooltip.c_str());
    // No gtk_status_icon_set_name: the icon asks the tray to dock it as soon
    // as it is made, and naming it then unrealizes it and makes it anew while
    // the tray embeds the first one, which left GDK's update count off by one
    // ("gdk_window_thaw_toplevel_updates: assertion … failed" at every start).
    m_handlers = std::make_unique<IconHandlers>(IconHandlers{&shell, m_menu, config.menu_on_left_click, config.on_icon});
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), m_handlers.get());
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), m_handlers.get());
    gtk_status_icon_set_visible(icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    m_status_icon = G_OBJECT(icon);
}

// On an early return the unique_ptr destroys the half-built tray, whose destructor skips the
// pointers that are still null.
Result<std::unique_ptr<Tray>> Tray::create(Shell& shell, TrayIcon config) {
    std::unique_ptr<Tray> tray(new Tray());
    tray->m_menu = gtk_menu_new();
    // A new menu has a floating reference. Sinking it makes the Tray an owner, matched by the
    // unref in the destructor.
    g_object_ref_sink(tray->m_menu);
    for (const auto& entry : config.menu) {
        auto item = std::make_unique<Item>(Item{&shell, entry.id, config.on_menu});
        GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
        if (widget == nullptr) return fail("tray menu item " + entry.id + " could not be made");
        // Passes the item's address; moving the unique_ptr into m_items below doesn't change it.
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->m_menu), widget);
        gtk_widget_show(widget);
        tray->m_items.push_back(std::move(item));
    }

    if (has_status_notifier_host()) {
        auto icon_path = write_icon_file(config.icon, shell.context().identifier, config.id);
        if (!icon_path) return tl::unexpected(icon_path.error());
        if (auto made = tray->make_indicator(config, *icon_path); !made) return tl::unexpected(made.error());
    } else {
        tray->make_status_icon(shell, config);
    }
    return tray;
}

// The body runs before the members are destroyed, so the widget references are dropped while
// m_items and m_handlers still exist.
Tray::~Tray() {
    if (m_indicator != nullptr) g_object_unref(m_indicator);
    if (m_status_icon != nullptr) g_object_unref(m_status_icon);
    if (m_menu != nullptr) g_object_unref(m_menu);
}

}  // namespace orvel::gtk
