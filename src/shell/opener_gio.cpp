// SPDX-License-Identifier: MIT
#include <gdk/gdk.h>
#include <gio/gio.h>

#include <memory>

#include "shell/platform.h"

namespace shell {

namespace {

using Done = std::function<void(core::Result<void>)>;

void launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    (*done)({});
    return;
  }
  std::string text = "could not open the address: ";
  text += error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  (*done)(core::fail(text));
}

}  // namespace

void open_with_default_handler(const std::string& url, std::function<void(core::Result<void>)> done) {
  // The display's launch context passes the startup notification and the right screen to the handler.
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* context =
      display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  // The address travels as one argument to the handler's program; no shell sees it.
  g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, launched, new Done(std::move(done)));
  if (context != nullptr) g_object_unref(context);
}

}  // namespace shell
