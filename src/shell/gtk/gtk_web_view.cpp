// The web view of the window: the embedded front end served from the
// application origin, the script interface (invoke and listen), the
// navigation rule that keeps every frame on that origin, and file drops.

#include <cstdio>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "shell/gtk/gtk_internal.hpp"

namespace orvel::gtk {
namespace {

constexpr const char* k_message_channel = "orvel";

// Installed before any script of the page runs. The page sees one global
// object with invoke (core) and listen (event); every answer comes back as
// {"value": …} or {"error": "text"}, so that a failed command rejects with
// its own text.
constexpr const char* k_bridge_script = R"JS((function () {
  if (window.__ORVEL__) return;
  const channel = window.webkit.messageHandlers.orvel;
  const listeners = new Map();
  function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    return channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if ("error" in answer) throw answer.error;
      return answer.value;
    });
  }
  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return Promise.resolve(() => {
      const list = listeners.get(name) || [];
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    });
  }
  function deliver(event, payload) {
    for (const handler of (listeners.get(event) || []).slice()) {
      try {
        handler({ event, payload });
      } catch (err) {
        console.error(err);
      }
    }
  }
  Object.defineProperty(window, "__ORVEL_EVENT__", { value: deliver });
  Object.defineProperty(window, "__ORVEL__", {
    value: Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) }),
  });
})();)JS";

template <class Json>
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer shell) {
    static_cast<GtkShell*>(shell)->handle_page_message(value, reply);
    return TRUE;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer shell) {
    static_cast<GtkShell*>(shell)->handle_app_request(request);
}

// Every frame stays on the application origin, so that only its pages ever
// reach the script interface; nothing opens new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri != nullptr ? uri : "";
    if (is_app_uri(uri) || u == "about:blank" || u == "about:srcdoc") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The web view asks for the dragged data while the pointer moves over it;
// the paths it got are reported when the files are dropped.
void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer shell) {
    auto& paths = static_cast<GtkShell*>(shell)->dropped_paths();
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return;
    paths.clear();
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(file);
            g_free(file);
        }
    }
    g_strfreev(uris);
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    double scale = gtk_widget_get_scale_factor(view);
    // Later in the same turn of the loop, so that data that arrives with the
    // drop itself is included.
    on_main_thread([shell, x, y, scale] {
        auto& paths = shell->dropped_paths();
        if (paths.empty()) return;
        shell->emit(k_file_drop_event, file_drop_payload(paths, x, y, scale));
        paths.clear();
    });
    return FALSE;
}

// Said once, when the application's page has loaded and its start-up
// script has run: from then on the window shows only when asked to, so the
// end-to-end tests wait for this line before they look for a window.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* said = static_cast<bool*>(data);
    if (event != WEBKIT_LOAD_FINISHED || *said || !is_app_uri(webkit_web_view_get_uri(view))) return;
    *said = true;
    std::fputs("Orvel Desktop: the window's page has loaded\n", stderr);
}

WebKitWebContext* make_context(GtkShell& shell, const AppContext& app, const WindowConfig& config) {
    // The page's storage lives under the user's local data folder and
    // survives restarts, unless the window asks for a private session.
    auto base = platform::local_data_dir() / app.identifier / "webview";
    WebKitWebsiteDataManager* data =
        config.private_storage
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                              "base-cache-directory", (base / "cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, k_app_scheme, on_app_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_app_scheme);
    return context;
}

WebKitUserContentManager* make_content_manager(GtkShell& shell) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const gchar* allow[] = {"orvel://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(k_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_signal_connect(manager, "script-message-with-reply-received::orvel", G_CALLBACK(on_page_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, k_message_channel, nullptr);
    return manager;
}

}  // namespace

WebKitWebView* make_web_view(GtkShell& shell, const AppContext& app, const WindowConfig& config) {
    WebKitWebContext* context = make_context(shell, app, config);
    WebKitUserContentManager* content = make_content_manager(shell);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page's Copy buttons put codes, addresses and pictures (PNG) on the
    // clipboard; only pages of the application origin ever load here.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                       config.background.blue / 255.0, config.background.alpha / 255.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell.page_load_said());
    if (config.file_drop) {
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), &shell);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
    }
    return view;
}

void GtkShell::handle_app_request(WebKitURISchemeRequest* request) {
    auto served = is_app_uri(webkit_uri_scheme_request_get_uri(request))
                      ? serve_ui_file(context().ui_files, webkit_uri_scheme_request_get_path(request))
                      : Result<ServedFile>(fail("not the application origin"));
    int status = served ? 200 : 404;
    ServedFile file = served ? std::move(*served) : ServedFile{"text/plain", served.error()};
    GBytes* bytes = g_bytes_new(file.body.data(), file.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(file.body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::handle_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    auto answer_now = [context, reply](const nlohmann::json& envelope) {
        JSCValue* text = jsc_value_new_string(context, dump(envelope).c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
    };
    if (m_view == nullptr || !is_app_uri(webkit_web_view_get_uri(m_view))) {
        answer_now({{"error", "not allowed from this page"}});
        return;
    }
    gchar* raw = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(raw != nullptr ? raw : "", nullptr, false);
    g_free(raw);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        answer_now({{"error", "the window sent an unreadable command"}});
        return;
    }
    nlohmann::json args = message.value("args", nlohmann::json::object());

    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    dispatch_command(message["command"].get<std::string>(), args,
                     [context, reply](Result<nlohmann::ordered_json> result) {
                         nlohmann::ordered_json envelope = result ? nlohmann::ordered_json{{"value", *result}}
                                                                  : nlohmann::ordered_json{{"error", result.error()}};
                         on_main_thread([context, reply, text = dump(envelope)] {
                             JSCValue* value = jsc_value_new_string(context, text.c_str());
                             webkit_script_message_reply_return_value(reply, value);
                             g_object_unref(value);
                             webkit_script_message_reply_unref(reply);
                             g_object_unref(context);
                         });
                     });
}

}  // namespace orvel::gtk
