/*
 * Runs the program's window on GTK's main loop: it builds the window with its web view, passes
 * events to the page and turns stop signals and exit into the end of the loop. The window
 * operations, emit and exit only queue a job through on_main_thread, so their effect comes after
 * the caller has returned. run fixes the order: signal handlers, window, set-up, then the loop,
 * after which it returns m_exit_code. The queued jobs hold the shell by raw pointer, so it must
 * outlive the loop.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>

#include <csignal>

#include "platform/stop_signals.hpp"
#include <cstdio>

#include <fmt/format.h>

#include "shell/gtk/gtk_internal.hpp"
#include "shell/gtk/gtk_tray.hpp"

namespace orvel::gtk {
namespace {

using Job = std::function<void()>;

gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    // One run per job: removing the source makes GLib call drop_job, which frees it.
    return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<Job*>(data); }

gboolean on_stop_signal(gpointer data) {
    // A stop signal ends the program normally, as the tray's quit item would.
    static_cast<GtkShell*>(data)->exit(0);
    // The source stays installed, so a repeated signal also lands here.
    return G_SOURCE_CONTINUE;
}

// TRUE keeps GTK's default handler from destroying the window, which would leave m_window
// dangling.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShell*>(data)->handle_close_request();
    return TRUE;  // handle_close_request closes the window itself when allowed
}

void apply_background(GtkWidget* window, const Rgba& c) {
    // CSS wants alpha from 0 to 1: a value of 128 becomes 128 / 255.0 = 0.502.
    auto css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.red, c.green, c.blue,
                           c.alpha / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference; this drops the one from creation.
    g_object_unref(provider);
}

}  // namespace

// Queues fn even when the caller is already on the main thread, so it never runs inside the call.
// Attaching to the null context means GLib's default one, which any thread may do.
void on_main_thread(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    // An idle source would otherwise wait behind pending input and redraws.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, new Job(std::move(fn)), drop_job);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool is_app_uri(const char* uri) {
    if (uri == nullptr) return false;
    std::string_view u(uri);
    std::string_view origin(k_app_origin);
    return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

GdkPixbuf* pixbuf_of(const AppIcon& icon) {
    // Four bytes per pixel are required: a 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes. Callers
    // must expect null.
    if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return nullptr;
    GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   int(icon.width), int(icon.height), int(icon.width * 4),
                                                   nullptr, nullptr);
    // The first pixbuf only points into icon.rgba; the copy owns its pixels and may outlive the
    // icon. The caller releases it.
    GdkPixbuf* copy = gdk_pixbuf_copy(borrowed);
    g_object_unref(borrowed);
    return copy;
}

GtkShell::GtkShell(ShellParts parts) : Shell(std::move(parts)) {}

GtkShell::~GtkShell() = default;

void GtkShell::on_window(std::string_view label, void (*op)(GtkWindow*)) {
    if (!has_window(label)) return;
    // The label is a view that may be gone when the job runs, so it is checked now and not
    // captured. m_window is read in the job, when the window may have been built.
    on_main_thread([this, op] {
        if (m_window != nullptr) op(m_window);
    });
}

void GtkShell::unminimize(std::string_view label) { on_window(label, gtk_window_deiconify); }

void GtkShell::show(std::string_view label) {
    on_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

void GtkShell::hide(std::string_view label) {
    on_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

void GtkShell::focus(std::string_view label) { on_window(label, gtk_window_present); }

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // ASCII-only JSON is also valid script source, whatever the payload holds.
    auto script = fmt::format("window.__ORVEL_EVENT__ && window.__ORVEL_EVENT__({}, {});",
                              nlohmann::json(event).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace),
                              payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    // The script is complete before the job is queued, so event and payload need to live only for
    // this call.
    on_main_thread([this, script = std::move(script)] {
        // Events are the application's own: a page of any other origin gets none.
        if (m_view == nullptr || !is_app_uri(webkit_web_view_get_uri(m_view))) return;
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
}

void GtkShell::exit(int code) {
    // Quitting from a job also works during set-up: the job waits until gtk_main runs, whereas a
    // direct quit would find no loop to end.
    on_main_thread([this, code] {
        m_exit_code = code;
        gtk_main_quit();
    });
}

// Unlike the window operations this calls GTK at once, so it belongs on the main thread.
Result<void> GtkShell::add_tray(TrayIcon tray) {
    auto made = Tray::create(*this, std::move(tray));
    if (!made) return tl::unexpected(made.error());
    m_trays.push_back(std::move(*made));
    return {};
}

void GtkShell::handle_close_request() {
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    // The handler answers through the reference, so its decision must be made before this call
    // returns.
    dispatch_window_event(k_main_window, event);
    // The window "main" lives as long as the process: a close that nobody
    // prevents only hides it.
    if (!event.prevent_close) gtk_widget_hide(GTK_WIDGET(m_window));
}

void GtkShell::create_main_window() {
    const WindowConfig* config = find_window(context(), k_main_window);
    ORVEL_CHECK(config != nullptr);
    if (config->dark_theme)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, config->title.c_str());
    gtk_window_set_default_size(m_window, config->width, config->height);
    GdkGeometry limits{};
    limits.min_width = config->min_width;
    limits.min_height = config->min_height;
    gtk_window_set_geometry_hints(m_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    apply_background(GTK_WIDGET(m_window), config->background);
    if (GdkPixbuf* icon = pixbuf_of(context().default_window_icon)) {
        // The window takes its own reference to the icon.
        gtk_window_set_icon(m_window, icon);
        g_object_unref(icon);
    }
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete_event), this);

    // The container takes over the new view's floating reference, so m_view is a borrowed pointer
    // that lasts as long as the window's child.
    m_view = make_web_view(*this, context(), *config);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));
    // The page has to begin with a slash, or is_app_uri would refuse the address.
    auto start = std::string(k_app_origin) + config->page;
    webkit_web_view_load_uri(m_view, start.c_str());
    if (config->visible) gtk_widget_show(GTK_WIDGET(m_window));
}

int GtkShell::run() {
    g_unix_signal_add(SIGINT, on_stop_signal, this);
    g_unix_signal_add(SIGTERM, on_stop_signal, this);
    // Comes after both handlers are in place, so a signal from here on reaches on_stop_signal.
    platform::release_stop_signals();
    create_main_window();
    // The window exists by now, so set-up can already use it; jobs it queues run once gtk_main
    // starts.
    run_setup();
    gtk_main();
    return m_exit_code;
}

// Unlike gtk_init, this reports a missing display instead of ending the process.
bool open_display() { return gtk_init_check(nullptr, nullptr); }

Result<std::unique_ptr<Shell>> make_shell(ShellParts parts) {
    return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(parts)));
}

}  // namespace orvel::gtk
