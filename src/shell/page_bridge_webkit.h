// SPDX-License-Identifier: MIT
// The page bridge of the GTK window: what the window hands to it and what it connects on the web view. Only
// the window's own files include this.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>

#include "shell/platform.h"

namespace shell {

struct RunOptions;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Runs `task` on the main loop's thread: at once when called there, otherwise as soon as the loop gets to it.
void on_main_thread(std::function<void()> task);

// What the bridge needs of the window that shows the page.
class PageHost {
 public:
  virtual ~PageHost() = default;
  [[nodiscard]] virtual WebKitWebView* web_view() const = 0;  // null once the window is gone
  [[nodiscard]] virtual const WindowSetup& window_setup() const = 0;
  [[nodiscard]] virtual const RunOptions& run_options() const = 0;
  [[nodiscard]] virtual bool serves_dev_server() const = 0;  // the page comes from the dev server
  // Ends the event loop; the program then leaves with `status`.
  virtual void quit(int status) = 0;
};

// Where native events go from now on: the page in `view` (when it is the launcher's own), or nowhere (null).
// Main thread.
void deliver_events_to(PageEvents& events, WebKitWebView* view, bool dev_server);

// Answers the page's door: calls of the command table, the updater, relaunch, exit and opening addresses.
void connect_door(WebKitUserContentManager* content, PageHost& host);

// Keeps the view on the launcher's own page (other addresses go to the default handler when the user asked
// for a new window) and denies every permission request.
void keep_to_own_page(WebKitWebView* view, PageHost& host);

// Answers a request for one of the embedded page's files.
void serve_page_file(WebKitURISchemeRequest* request, gpointer);

}  // namespace shell
