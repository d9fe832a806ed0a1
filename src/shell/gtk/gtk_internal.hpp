#pragma once
// Shared by the GTK shell's sources; nothing outside src/shell/gtk sees GTK.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace orvel::gtk {

// The application origin every page of the window comes from.
inline constexpr const char* k_app_scheme = "orvel";
inline constexpr const char* k_app_origin = "orvel://app";

// Runs `fn` on the GTK main thread, from the event loop. Always queued, even
// from the main thread, so that nothing touches GTK outside the loop's thread.
void on_main_thread(std::function<void()> fn);

// Whether a page at `uri` belongs to the application origin.
bool is_app_uri(const char* uri);

class Tray;

class GtkShell final : public Shell {
public:
    explicit GtkShell(ShellParts parts);
    ~GtkShell() override;

    void unminimize(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void focus(std::string_view label) override;
    Result<void> add_tray(TrayIcon tray) override;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void exit(int code) override;
    int run() override;
    bool has_display() const override { return true; }

    // For the web view's signal handlers.
    WebKitWebView* web_view() const { return m_view; }
    void handle_page_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void handle_app_request(WebKitURISchemeRequest* request);
    void handle_close_request();
    std::vector<std::string>& dropped_paths() { return m_dropped; }
    // Whether the page's first load was reported, which happens once.
    bool& page_load_said() { return m_page_load_said; }

private:
    void create_main_window();
    // Runs `op` on the main window when `label` names it.
    void on_window(std::string_view label, void (*op)(GtkWindow*));

    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::vector<std::unique_ptr<Tray>> m_trays;
    std::vector<std::string> m_dropped;
    bool m_page_load_said = false;
    std::atomic<int> m_exit_code{0};
};

// Builds the web view of `config`, wired to `shell`.
WebKitWebView* make_web_view(GtkShell& shell, const AppContext& context, const WindowConfig& config);

// A GdkPixbuf copy of an RGBA icon.
GdkPixbuf* pixbuf_of(const AppIcon& icon);

}  // namespace orvel::gtk
