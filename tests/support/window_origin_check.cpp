// The window's command bridge against pages of other origins, in the real GTK
// shell (loaded from its module beside this program, as the program loads
// it) with the real front end: the application page's call reaches the
// program; a call from the top frame once it has left for about:blank, and
// from a page of another origin loaded with the navigation rule lifted (as
// if a way past it had been found), are refused and never reach the program.
// A test-only program, run under a virtual display by
// tests/e2e/window_origin_test.sh; never installed.
//
// Prints one line per case ("app: …", "blank: …", "foreign: …") and ends
// with 0 when every case holds, 1 when one does not, 2 when it could not run.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "shell/shell_module.hpp"

namespace orvel {
namespace {

constexpr guint k_time_limit_s = 30;
// The other origin's page is given here, never fetched.
constexpr const char* k_foreign = "http://127.0.0.1:2/";

// What a probe page runs: the command goes straight to the web view's
// message handler, as a page without the application's bridge would send
// it; the outcome lands in the page's title.
constexpr const char* k_probe = R"JS((function (command) {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvel;
  if (!channel) { document.title = "done:no channel"; return; }
  channel.postMessage(JSON.stringify({ command, args: {} }))
    .then((text) => { document.title = "done:" + text; }, (err) => { document.title = "done:failed " + err; });
}))JS";

enum class Step { app_loading, app, blank_loading, blank, foreign, finished };

struct Check {
    Shell* shell = nullptr;
    WebKitWebView* view = nullptr;
    Step step = Step::app_loading;
    std::set<std::string> reached;  // commands that got to the program
    bool failed = false;
    std::string foreign_page;

    void note(const char* which, bool holds, const std::string& what) {
        std::printf("%s: %s %s\n", which, holds ? "ok" : "FAILED", what.c_str());
        std::fflush(stdout);
        if (!holds) failed = true;
    }

    void run(const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void probe(const char* command) { run(std::string(k_probe) + "(\"" + command + "\");"); }

    void finish() {
        step = Step::finished;
        shell->exit(failed ? 1 : 0);
    }

    // A refused call: answered with an error, or no channel at all, and
    // never handed to the program.
    void refused(const char* which, const char* command, const std::string& outcome) {
        bool answered_error = outcome.find("not allowed") != std::string::npos || outcome == "no channel";
        note(which, answered_error && reached.count(command) == 0, "(" + outcome + ")");
    }

    void on_title(const std::string& title) {
        if (title.rfind("done:", 0) != 0 && title.rfind("app:", 0) != 0) return;
        std::string outcome = title.substr(title.find(':') + 1);
        if (step == Step::app) {
            note("app", title == "app:\"here\"" && reached.count("probe-app") == 1,
                 "the application page's call is answered (" + outcome + ")");
            step = Step::blank_loading;
            run("location.href = 'about:blank';");
        } else if (step == Step::blank) {
            refused("blank", "probe-blank", outcome);
            step = Step::foreign;
            // As if the navigation rule had been got round: only the bridge's
            // own check stands between this page and the program. The rule is
            // the web view's first handler of "decide-policy", connected as
            // the view is made; the case "foreign-origin" shows it was lifted.
            gulong rule = g_signal_handler_find(view, G_SIGNAL_MATCH_ID,
                                                g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                                nullptr, nullptr);
            if (rule != 0) g_signal_handler_block(view, rule);
            std::string page = std::string("<!doctype html><title>foreign</title><script>") + k_probe +
                               "(\"probe-foreign\");</script>";
            // Substitute data: nothing is fetched from this address. From the
            // loop, not from inside the title's notification.
            foreign_page = page;
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* self = static_cast<Check*>(data);
                    webkit_web_view_load_html(self->view, self->foreign_page.c_str(), k_foreign);
                    return G_SOURCE_REMOVE;
                },
                this);
        } else if (step == Step::foreign) {
            const char* uri = webkit_web_view_get_uri(view);
            note("foreign-origin", uri != nullptr && std::string(uri).rfind(k_foreign, 0) == 0,
                 std::string("the page is at ") + (uri != nullptr ? uri : "(none)"));
            refused("foreign", "probe-foreign", outcome);
            finish();
        }
    }

    void on_loaded() {
        const char* uri = webkit_web_view_get_uri(view);
        std::string at = uri != nullptr ? uri : "";
        if (step == Step::app_loading && at.rfind("orvel://app/", 0) == 0) {
            step = Step::app;
            run("window.__ORVEL__.core.invoke('probe-app').then((v) => { document.title = 'app:' + JSON.stringify(v); },"
                " (e) => { document.title = 'app:failed ' + e; });");
        } else if (step == Step::blank_loading && at == "about:blank") {
            step = Step::blank;
            probe("probe-blank");
        }
    }
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Check*>(data)->on_loaded();
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* title = webkit_web_view_get_title(view);
    static_cast<Check*>(data)->on_title(title != nullptr ? title : "");
}

gboolean on_time_up(gpointer data) {
    auto* check = static_cast<Check*>(data);
    if (check->step == Step::finished) return G_SOURCE_REMOVE;
    std::printf("timed out at step %d\n", int(check->step));
    check->failed = true;
    check->finish();
    return G_SOURCE_REMOVE;
}

WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    WebKitWebView* found = nullptr;
    for (GList* at = children; at != nullptr && found == nullptr; at = at->next)
        found = find_view(GTK_WIDGET(at->data));
    g_list_free(children);
    return found;
}

int run() {
    auto check = std::make_shared<Check>();
    ShellParts parts;
    parts.context = app_context();
    for (auto& window : parts.context.windows) {
        window.visible = true;
        window.private_storage = true;
    }
    parts.on_command = [check](Shell&, const std::string& command, const nlohmann::json&, CommandReply reply) {
        check->reached.insert(command);
        if (command == "probe-app") reply(nlohmann::ordered_json("here"));
        else reply(fail("not a command of this check"));
    };
    parts.setup = [check](Shell& shell) -> Result<void> {
        check->shell = &shell;
        GList* windows = gtk_window_list_toplevels();
        for (GList* at = windows; at != nullptr && check->view == nullptr; at = at->next)
            check->view = find_view(GTK_WIDGET(at->data));
        g_list_free(windows);
        if (check->view == nullptr) return fail("no web view in the window");
        g_signal_connect(check->view, "load-changed", G_CALLBACK(on_load_changed), check.get());
        g_signal_connect(check->view, "notify::title", G_CALLBACK(on_title), check.get());

        g_timeout_add_seconds(k_time_limit_s, on_time_up, check.get());
        return {};
    };
    auto shell = make_desktop_shell(std::move(parts));
    if (!shell) {
        std::fprintf(stderr, "no shell: %s\n", shell.error().c_str());
        return 2;
    }
    if (!(*shell)->has_display()) {
        std::fprintf(stderr, "no window: the GTK shell did not load\n");
        return 2;
    }
    return (*shell)->run();
}

}  // namespace
}  // namespace orvel

int main() { return orvel::run(); }
