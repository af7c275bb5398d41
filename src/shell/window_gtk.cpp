// SPDX-License-Identifier: MIT
// The launcher's window on GTK 4 and WebKitGTK 6.0: one window on the embedded page, its keys and keyboard
// focus, the desktop's colour scheme. What passes between the page and the native side is in
// page_bridge_webkit.cpp.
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
#include "shell/desktop_gtk.h"
#include "shell/page_assets.h"
#include "shell/page_bridge_webkit.h"
#include "shell/platform.h"
#include "shell/updates.h"

namespace shell {

namespace {

constexpr const char* application_id = "com.brisvane.launcher";
constexpr const char* window_title = "Brisvane Launcher";
constexpr const char* icon_resource_path = "/com/brisvane/launcher/icons";
// The page's own minimum: the window may add a title bar around it, never take from it.
constexpr int page_min_width = 820;
constexpr int page_min_height = 560;
// The page's background (#0a0a0b), painted by the window and the web view until the page paints its own, so
// no light frame shows at start.
constexpr GdkRGBA page_background{10.0f / 255, 10.0f / 255, 11.0f / 255, 1.0f};
constexpr const char* window_css = "window.brisvane-launcher { background-color: #0a0a0b; }";

}  // namespace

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
struct Launcher final : PageDriver, PageHost {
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

  WebKitWebView* web_view() const override { return view; }
  const WindowSetup& window_setup() const override { return setup; }
  const RunOptions& run_options() const override { return options; }
  bool serves_dev_server() const override { return dev_server; }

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

  launcher.setup.ctx.log.write(
      "webview WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
      std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()) +
      ", GTK " + std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()));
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
  connect_door(content.get(), launcher);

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
  deliver_events_to(launcher.setup.events, launcher.view, launcher.dev_server);
  keep_to_own_page(launcher.view, launcher);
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
                     deliver_events_to(owner.setup.events, nullptr, owner.dev_server);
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
  // Folder dialogs and the file manager belong to the window: while it runs, the commands may ask them.
  GtkDesktop desktop([&launcher] { return launcher.window; });
  setup.ctx.desktop = &desktop;
  struct Forget {
    core::Context& ctx;
    ~Forget() { ctx.desktop = nullptr; }
  } forget{setup.ctx};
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
