// SPDX-License-Identifier: MIT
// The launcher's window on GTK 4 and WebKitGTK 6.0: one window on the embedded page, the bridge between the
// page's door and the command table, native events to the page, the opener and the process operations.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "build_settings.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/page_assets.h"
#include "shell/platform.h"
#include "shell/updates.h"

namespace shell {

namespace {

constexpr const char* application_id = "com.brisvane.launcher";
constexpr const char* handler_name = "brisvane";
constexpr const char* window_title = "Brisvane Launcher";
constexpr const char* icon_resource_path = "/com/brisvane/launcher/icons";
// The page's own minimum: the window may add a title bar around it, never take from it.
constexpr int page_min_width = 820;
constexpr int page_min_height = 560;
// The page's background (#0a0a0b), painted by the window and the web view until the page paints its own, so
// no light frame shows at start.
constexpr GdkRGBA page_background{10.0f / 255, 10.0f / 255, 11.0f / 255, 1.0f};
constexpr const char* window_css = "window.brisvane-launcher { background-color: #0a0a0b; }";

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Runs `task` on the main loop's thread: at once when called there, otherwise as soon as the loop gets to it.
void on_main_thread(std::function<void()> task) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One pending answer to a page's message. It is sent on the main thread, exactly once.
class Answer {
 public:
  Answer(WebKitScriptMessageReply* reply, JSCContext* context)
      : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
  // The last holder may be a worker thread (an async command's reply), but WebKit and JavaScriptCore objects
  // belong to the main thread: they are let go there.
  ~Answer() {
    on_main_thread([reply = m_reply, context = m_context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  void send(const core::Result<core::Json>& answer) {
    if (m_sent) return;
    m_sent = true;
    GObjectPtr<JSCValue> value(jsc_value_new_string(m_context, answer_text(answer).c_str()));
    webkit_script_message_reply_return_value(m_reply, value.get());
    if (on_sent) on_sent();
  }

  // Runs on the main thread once the answer has gone to the page.
  std::function<void()> on_sent;

 private:
  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
  bool m_sent = false;
};

core::Result<core::Json> null_result(const core::Result<void>& outcome) {
  if (!outcome) return core::fail(outcome.error());
  return core::Json(nullptr);
}

}  // namespace

struct PageEvents::State {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::string>> queue;  // name, payload as JSON text
  guint source = 0;               // the idle source that drains the queue, 0 when none
  WebKitWebView* view = nullptr;  // main thread only; null when there is no page
  bool dev_server = false;

  // Delivers everything queued so far, in order. Main thread.
  void drain() {
    std::deque<std::pair<std::string, std::string>> events;
    {
      std::lock_guard lock(mutex);
      events.swap(queue);
      source = 0;
    }
    if (view == nullptr) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_own_page(uri, dev_server)) return;
    static constexpr const char* body =
        "window.dispatchEvent(new CustomEvent(\"brisvane-native-event\", "
        "{ detail: { name, payload: JSON.parse(payload) } }));";
    for (const auto& [name, payload] : events) {
      GVariantDict arguments;
      g_variant_dict_init(&arguments, nullptr);
      g_variant_dict_insert(&arguments, "name", "s", name.c_str());
      g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
      // Each call is one message to the web process, handled in the order sent, so the page sees the events
      // in emission order.
      webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&arguments), nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
    }
  }
};

PageEvents::PageEvents() : state(std::make_unique<State>()) {}

PageEvents::~PageEvents() {
  std::lock_guard lock(state->mutex);
  if (state->source != 0) g_source_remove(state->source);
}

void PageEvents::emit(std::string_view name, const core::Json& payload) {
  std::lock_guard lock(state->mutex);
  state->queue.emplace_back(std::string(name),
                            payload.dump(-1, ' ', true, core::Json::error_handler_t::replace));
  // One idle source drains the whole queue, so events keep their order whatever thread sent them.
  if (state->source == 0)
    state->source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<State*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        state.get(), nullptr);
}

namespace {

// The launcher's window: the web view is the only stop of the keyboard's focus chain. WebKit hands the
// keyboard to the window when Tab leaves the page's last control (or Shift+Tab its first, or Tab finds
// nothing after a focused control was removed); the window keeps it on the view and brings the page's cycle
// round to its first control (or its last), instead of the keyboard leaving for a widget of WebKit's own that
// never gives it back.
struct LauncherWindow {
  GtkApplicationWindow parent;
};
struct LauncherWindowClass {
  GtkApplicationWindowClass parent_class;
};
G_DEFINE_TYPE(LauncherWindow, launcher_window, GTK_TYPE_APPLICATION_WINDOW)

// Focuses the page's first control that Tab can reach (`direction` "forward"), or its last ("backward").
constexpr const char* focus_end_script = R"js(
const reachable = [...document.querySelectorAll(
  "a[href], area[href], button, input, select, textarea, iframe, summary, [contenteditable], [tabindex]")]
  .filter((e) => e.tabIndex >= 0 && !e.disabled && !e.closest("[inert]") && e.getClientRects().length > 0 &&
                 getComputedStyle(e).visibility === "visible");
const target = direction === "forward" ? reachable[0] : reachable[reachable.length - 1];
if (target) target.focus();
)js";

gboolean launcher_window_focus(GtkWidget* widget, GtkDirectionType direction) {
  GtkWidget* child = gtk_window_get_child(GTK_WINDOW(widget));
  if (child == nullptr) return FALSE;
  if (!gtk_widget_is_focus(child)) {
    gtk_widget_grab_focus(child);
    return TRUE;
  }
  if (WEBKIT_IS_WEB_VIEW(child) && (direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD)) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "direction", "s",
                          direction == GTK_DIR_TAB_FORWARD ? "forward" : "backward");
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(child), focus_end_script, -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }
  return TRUE;
}

void launcher_window_class_init(LauncherWindowClass* window_class) {
  GTK_WIDGET_CLASS(window_class)->focus = launcher_window_focus;
}

void launcher_window_init(LauncherWindow*) {}

// The running application: what the signal handlers of the window reach.
struct Launcher final : PageDriver {
  const WindowSetup& setup;
  const RunOptions& options;
  bool dev_server = build_settings::dev_server;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<int> exit_status;
  bool page_loaded = false;

  Launcher(const WindowSetup& s, const RunOptions& o) : setup(s), options(o) {}

  void run_script(const std::string& body, std::function<void(core::Result<std::string>)> done) override {
    using Done = std::function<void(core::Result<std::string>)>;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          GObjectPtr<JSCValue> value(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error));
          if (!value) {
            std::string text = error != nullptr ? error->message : "the script failed";
            g_clear_error(&error);
            (*done)(core::fail(text));
            return;
          }
          char* text = jsc_value_to_string(value.get());
          std::string copy = text != nullptr ? text : "";
          g_free(text);
          (*done)(copy);
        },
        new Done(std::move(done)));
  }

  core::Context& context() override { return setup.ctx; }

  // Answers a call from any thread. Native events that thread emitted before are delivered first, so a page
  // that stops listening when the call settles has seen every one of them.
  void answer_later(std::shared_ptr<Answer> answer, core::Result<core::Json> result) {
    on_main_thread([this, answer = std::move(answer), result = std::move(result)] {
      setup.events.state->drain();
      answer->send(result);
    });
  }

  void quit(int status) override {
    if (!exit_status) exit_status = status;
    g_application_quit(G_APPLICATION(app));
  }

  core::Json window_state() override {
    if (window == nullptr || view == nullptr) return core::Json(nullptr);
    GtkWidget* focus = gtk_window_get_focus(window);
    int request_width = -1;
    int request_height = -1;
    gtk_widget_get_size_request(GTK_WIDGET(view), &request_width, &request_height);
    GdkRGBA background{};
    webkit_web_view_get_background_color(view, &background);
    char* colour = gdk_rgba_to_string(&background);
    core::Json state = {
        {"focus", focus == nullptr            ? "none"
                  : focus == GTK_WIDGET(view) ? "view"
                                              : G_OBJECT_TYPE_NAME(focus)},
        {"view_has_focus", gtk_widget_has_focus(GTK_WIDGET(view)) != FALSE},
        {"window_active", gtk_window_is_active(window) != FALSE},
        {"fullscreen", gtk_window_is_fullscreen(window) != FALSE},
        {"view_size_request", {request_width, request_height}},
        {"view_size", {gtk_widget_get_width(GTK_WIDGET(view)), gtk_widget_get_height(GTK_WIDGET(view))}},
        {"view_background", colour}};
    g_free(colour);
    return state;
  }
};

const char* call_kind_name(CallKind kind) {
  switch (kind) {
    case CallKind::invoke:
      return "invoke";
    case CallKind::check_update:
      return "checkUpdate";
    case CallKind::download_and_install:
      return "downloadAndInstall";
    case CallKind::relaunch:
      return "relaunch";
    case CallKind::exit:
      return "exit";
    case CallKind::open_url:
      return "openUrl";
  }
  return "unknown";
}

// The embedded page's files, answered from the program itself.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The files exist only under the page's own origin, never under another host of the scheme.
  const bool own = uri != nullptr && is_own_page(uri, false);
  const PageFile* file = own && path != nullptr ? find_page_file(path) : nullptr;
  if (file == nullptr) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", path ? path : "(none)");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the program for its whole run, so the stream reads them in place.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  const std::string media_type(file->media_type);
  webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// One message from the page's door.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& launcher = *static_cast<Launcher*>(data);
  auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(value));
  const char* uri = webkit_web_view_get_uri(launcher.view);
  if (uri == nullptr || !is_own_page(uri, launcher.dev_server)) {
    answer->send(core::fail("the launcher answers only its own page"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer->send(core::fail("bridge message is not a string"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  auto call = parse_bridge_call(raw != nullptr ? raw : "");
  g_free(raw);
  if (!call) {
    answer->send(core::fail(call.error()));
    return TRUE;
  }

  if (launcher.options.on_answer)
    answer->on_sent = [&launcher, kind = call->kind, name = call->name] {
      launcher.options.on_answer(call_kind_name(kind), name);
    };

  core::Context& ctx = launcher.setup.ctx;
  switch (call->kind) {
    case CallKind::invoke: {
      // Sync commands answer here on the main thread; async ones answer from a worker, moved back here.
      const bool known = dispatch(ctx, command_table(), call->name, call->args,
                                  [&launcher, answer](core::Result<core::Json> result) {
                                    launcher.answer_later(answer, std::move(result));
                                  });
      if (!known) answer->send(core::fail("command " + call->name + " not found"));
      break;
    }
    case CallKind::check_update:
      ctx.pool.submit(
          [&launcher, &ctx, answer] { launcher.answer_later(answer, launcher.setup.updates.check(ctx)); });
      break;
    case CallKind::download_and_install:
      ctx.pool.submit([&launcher, &ctx, answer] {
        launcher.answer_later(answer, null_result(launcher.setup.updates.download_and_install(ctx)));
      });
      break;
    case CallKind::relaunch: {
      auto started = launcher.setup.updates.restart(ctx, launcher.setup.arguments);
      answer->send(null_result(started));
      if (started) launcher.quit(0);
      break;
    }
    case CallKind::exit:
      answer->send(core::Json(nullptr));
      launcher.quit(call->exit_code);
      break;
    case CallKind::open_url: {
      auto allowed = check_openable_url(call->url);
      if (!allowed) {
        answer->send(core::fail(allowed.error()));
        break;
      }
      open_with_default_handler(call->url,
                                [answer](core::Result<void> opened) { answer->send(null_result(opened)); });
      break;
    }
  }
  return TRUE;
}

// Navigation stays on the launcher's own page; requests for a new window go to the default handler.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& launcher = *static_cast<Launcher*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window ever opens; a link the user asked to open elsewhere goes to the default handler.
    if (webkit_navigation_action_is_user_gesture(action) && check_openable_url(target))
      open_with_default_handler(target, [](core::Result<void>) {});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_page(target, launcher.dev_server))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page asks for nothing beyond the bridge: notifications, location, media devices and the like are
// denied.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& launcher = *static_cast<Launcher*>(data);
  if (event != WEBKIT_LOAD_FINISHED || launcher.page_loaded) return;
  launcher.page_loaded = true;
  if (launcher.options.on_page_loaded) launcher.options.on_page_loaded(launcher);
}

// The desktop's light or dark preference (the XDG desktop portal's "color-scheme": 1 dark, 2 light, 0 none),
// applied to GTK, which WebKit follows for the page's prefers-color-scheme.
void apply_color_scheme(GVariant* value) {
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value == nullptr) return;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(value);
    if (scheme == 1 || scheme == 2)
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1, nullptr);
  }
  g_variant_unref(value);
}

void follow_color_scheme(GDBusConnection* bus) {
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", "org.freedesktop.appearance",
      G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer) {
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
        if (g_strcmp0(key, "color-scheme") == 0)
          apply_color_scheme(value);
        else
          g_variant_unref(value);
      },
      nullptr, nullptr);
  g_dbus_connection_call(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // No portal (a bare X session, a test display): GTK's own theme settings stand.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply == nullptr) return;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        apply_color_scheme(value);
      },
      nullptr);
}

void on_activate(GtkApplication* app, gpointer data) {
  auto& launcher = *static_cast<Launcher*>(data);
  if (launcher.window != nullptr) {
    gtk_window_present(launcher.window);
    return;
  }

  GtkIconTheme* icons = gtk_icon_theme_get_for_display(gdk_display_get_default());
  gtk_icon_theme_add_resource_path(icons, icon_resource_path);
  gtk_window_set_default_icon_name(application_id);

  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) return;
        follow_color_scheme(bus);
        // The subscription keeps its own reference to the connection.
        g_object_unref(bus);
      },
      nullptr);

  WebKitWebContext* web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(page_scheme).c_str());
  webkit_web_context_register_uri_scheme(web_context, std::string(page_scheme).c_str(), serve_page_file,
                                         nullptr, nullptr);

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string script_text =
      door_script(launcher.setup.ctx.settings.website_base_url, launcher.setup.ctx.settings.version,
                  launcher.setup.ctx.updated_from);
  WebKitUserScript* script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler_name,
                                                                         nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::brisvane",
                   G_CALLBACK(on_script_message), &launcher);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), launcher.dev_server);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // The page is a small two-dimensional form: WebKit paints it on the processor. Compositing it through
  // OpenGL first sets up a GL context in the web process, which without a graphics card (a software renderer)
  // cost the start-up more processor time than all of the page's own work.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The launcher keeps nothing of the page between runs: no cookies, storage or cache on disk.
  GObjectPtr<WebKitNetworkSession> session(webkit_network_session_new_ephemeral());

  launcher.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "network-session", session.get(), "user-content-manager",
                                               content.get(), "settings", settings.get(), nullptr));
  launcher.setup.events.state->view = launcher.view;
  launcher.setup.events.state->dev_server = launcher.dev_server;
  g_signal_connect(launcher.view, "decide-policy", G_CALLBACK(on_decide_policy), &launcher);
  g_signal_connect(launcher.view, "permission-request", G_CALLBACK(on_permission_request), &launcher);
  g_signal_connect(launcher.view, "load-changed", G_CALLBACK(on_load_changed), &launcher);

  webkit_web_view_set_background_color(launcher.view, &page_background);
  gtk_widget_set_size_request(GTK_WIDGET(launcher.view), page_min_width, page_min_height);

  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), window_css, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // The title stays the product name: nothing follows the page's document title.
  launcher.window = GTK_WINDOW(g_object_new(launcher_window_get_type(), "application", app, nullptr));
  gtk_widget_add_css_class(GTK_WIDGET(launcher.window), "brisvane-launcher");
  gtk_window_set_title(launcher.window, window_title);
  gtk_window_set_default_size(launcher.window, 920, 640);
  gtk_window_set_resizable(launcher.window, TRUE);
  gtk_window_set_decorated(launcher.window, TRUE);
  gtk_window_set_icon_name(launcher.window, application_id);
  gtk_window_set_child(launcher.window, GTK_WIDGET(launcher.view));
  // The page takes the keyboard from the start, so its text fields can be typed in at once.
  gtk_widget_grab_focus(GTK_WIDGET(launcher.view));
  g_signal_connect(launcher.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto& owner = *static_cast<Launcher*>(data);
                     owner.setup.events.state->view = nullptr;
                     owner.view = nullptr;
                     owner.window = nullptr;
                   }),
                   &launcher);

  webkit_web_view_load_uri(launcher.view, start_uri(launcher.dev_server).c_str());
  gtk_window_present(launcher.window);
}

}  // namespace

core::Result<int> run_window(const WindowSetup& setup, const RunOptions& options) {
  // GTK ends the process itself when it finds no display during the application's start-up; asking first lets
  // the launcher report it as its own failure.
  if (!gtk_init_check()) return core::fail("cannot open a display for the window");
  Launcher launcher(setup, options);
  // Not unique: a restarted launcher starts while the old process is still leaving, and must not hand itself
  // over to it.
  GObjectPtr<GtkApplication> app(gtk_application_new(application_id, G_APPLICATION_NON_UNIQUE));
  if (!app) return core::fail("could not create the application");
  launcher.app = app.get();

  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<Launcher*>(data)->quit(0);
                   }),
                   &launcher);
  g_action_map_add_action(G_ACTION_MAP(app.get()), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app.get(), "app.quit", quit_keys);
  // The window's own keys, as on the desktop's other windows: F11 toggles full screen, Ctrl+W closes it (and
  // with it, the only window, the program).
  const auto add_window_action = [&](const char* name, void (*act)(GtkWindow*), const char* const* keys) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_object_set_data(G_OBJECT(action), "window-act", reinterpret_cast<gpointer>(act));
    g_signal_connect(
        action, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
          auto& owner = *static_cast<Launcher*>(data);
          auto* act = reinterpret_cast<void (*)(GtkWindow*)>(g_object_get_data(G_OBJECT(self), "window-act"));
          if (owner.window != nullptr) act(owner.window);
        }),
        &launcher);
    g_action_map_add_action(G_ACTION_MAP(app.get()), G_ACTION(action));
    g_object_unref(action);
    gtk_application_set_accels_for_action(app.get(), (std::string("app.") + name).c_str(), keys);
  };
  const char* fullscreen_keys[] = {"F11", nullptr};
  const char* close_keys[] = {"<Control>w", nullptr};
  add_window_action(
      "toggle-fullscreen",
      [](GtkWindow* window) {
        if (gtk_window_is_fullscreen(window))
          gtk_window_unfullscreen(window);
        else
          gtk_window_fullscreen(window);
      },
      fullscreen_keys);
  add_window_action("close-window", gtk_window_close, close_keys);
  // WebKit handles the clipboard keys in text fields itself but leaves undo and redo to the application, as
  // an Edit menu would: the keys run the page's own editing undo stack.
  const auto add_editing_action = [&](const char* name, const char* command, const char* const* keys) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_object_set_data(G_OBJECT(action), "editing-command", const_cast<char*>(command));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
                       auto& owner = *static_cast<Launcher*>(data);
                       const auto* editing =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(self), "editing-command"));
                       if (owner.view != nullptr)
                         webkit_web_view_execute_editing_command(owner.view, editing);
                     }),
                     &launcher);
    g_action_map_add_action(G_ACTION_MAP(app.get()), G_ACTION(action));
    g_object_unref(action);
    gtk_application_set_accels_for_action(app.get(), (std::string("app.") + name).c_str(), keys);
  };
  const char* undo_keys[] = {"<Control>z", nullptr};
  const char* redo_keys[] = {"<Control><Shift>z", "<Control>y", nullptr};
  add_editing_action("undo", WEBKIT_EDITING_COMMAND_UNDO, undo_keys);
  add_editing_action("redo", WEBKIT_EDITING_COMMAND_REDO, redo_keys);
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &launcher);

  // The launcher takes no command-line options; the toolkit sees only the program name.
  char* program =
      const_cast<char*>(setup.arguments.empty() ? "brisvane-launcher" : setup.arguments[0].c_str());
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(app.get()), 1, argv);
  if (launcher.window != nullptr) gtk_window_destroy(launcher.window);
  if (status != 0 && !launcher.exit_status)
    return core::fail("the application ended with status " + std::to_string(status));
  return launcher.exit_status.value_or(status);
}

}  // namespace shell
