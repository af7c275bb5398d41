// SPDX-License-Identifier: MIT
// bare_window: the reference for the launcher's start-up benchmark. The least a GTK 4 + WebKitGTK 6.0 program
// needs to show a page that talks to native code: one window, one web view, one script message handler with a
// reply, and a one-line page that makes one call through it. Once that call has been answered it prints
// {"first_answer": SECONDS} (the system's real-time clock) and stays open until it is closed or killed.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit/webkit.h>

#include <cstdio>

namespace {

constexpr const char* page =
    R"(<script>window.webkit.messageHandlers.bare.postMessage("ping").then((a) => document.title = a)</script>)";

double real_time_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  std::printf("{\"first_answer\":%.6f}\n", real_time_now());
  std::fflush(stdout);
  return TRUE;
}

void on_activate(GtkApplication* app, gpointer) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 920, 640);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "bare://app/");
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("com.brisvane.bench.BareWindow", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
