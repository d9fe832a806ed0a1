#include "shell/gtk/gtk_tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "core/files.hpp"
#include "platform/folders.hpp"

namespace orvel::gtk {

struct Tray::Item {
    Shell* shell;
    std::string id;
    std::function<void(Shell&, const std::string&)> on_menu;
};

namespace {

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
        std::string why = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("tray icon: " + why);
    }
    auto path = platform::local_data_dir() / identifier / "tray" / (tray_id + ".png");
    auto written = write_file_atomic(path, std::string_view(png, size));
    g_free(png);
    if (!written) return fail("tray icon: " + written.error());
    return path;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(Shell& shell, TrayIcon config) {
    auto icon_path = write_icon_file(config.icon, shell.context().identifier, config.id);
    if (!icon_path) return fail(icon_path.error());

    std::unique_ptr<Tray> tray(new Tray());
    tray->m_menu = gtk_menu_new();
    g_object_ref_sink(tray->m_menu);
    for (const auto& entry : config.menu) {
        auto item = std::make_unique<Item>(Item{&shell, entry.id, config.on_menu});
        GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
        if (widget == nullptr) return fail("tray menu item " + entry.id + " could not be made");
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->m_menu), widget);
        gtk_widget_show(widget);
        tray->m_items.push_back(std::move(item));
    }

    auto icon_dir = icon_path->parent_path().string();
    auto icon_name = icon_path->stem().string();
    AppIndicator* indicator = app_indicator_new_with_path(config.id.c_str(), icon_name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon_dir.c_str());
    if (indicator == nullptr) return fail("the tray icon could not be made");
    tray->m_indicator = G_OBJECT(indicator);
    app_indicator_set_title(indicator, config.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(tray->m_menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    if (m_indicator != nullptr) g_object_unref(m_indicator);
    if (m_menu != nullptr) g_object_unref(m_menu);
}

}  // namespace orvel::gtk
