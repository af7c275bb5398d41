// SPDX-License-Identifier: MIT
#include "shell/desktop_gtk.h"

#include <future>
#include <memory>
#include <string>

#include "shell/page_bridge_webkit.h"
#include "shell/platform.h"

namespace shell {

namespace {

using Chosen = core::Result<std::optional<std::filesystem::path>>;

// Settles the wait in choose_folder. It takes ownership of the promise behind `data`, so it may
// run only once per dialog.
void on_folder_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<std::promise<Chosen>> answer(static_cast<std::promise<Chosen>*>(data));
  std::optional<std::filesystem::path> chosen;
  // Any other response leaves `chosen` empty, which is a success without a folder. A picked
  // location that has no local path ends the same way.
  if (response == GTK_RESPONSE_ACCEPT) {
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    if (char* path = file ? g_file_get_path(file.get()) : nullptr; path != nullptr) {
      chosen = std::filesystem::path(path);
      g_free(path);
    }
  }
  gtk_native_dialog_destroy(dialog);
  // Destroying the dialog does not drop the reference held since gtk_file_chooser_native_new, so
  // it is released here.
  g_object_unref(dialog);
  answer->set_value(std::move(chosen));
}

}  // namespace

// Blocks until the user answers, so it must not be called on the main thread, whose loop has to
// run to deliver the response.
core::Result<std::optional<std::filesystem::path>> GtkDesktop::choose_folder(
    const std::filesystem::path& start) {
  auto answer = std::make_unique<std::promise<Chosen>>();
  auto future = answer->get_future();
  // std::function needs copyable captures and a promise is move-only, so a raw pointer crosses
  // over until on_folder_response owns it again.
  on_main_thread([this, start, answer = answer.release()] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Choose a folder for the game", m_parent(),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (GObjectPtr<GFile> folder(g_file_new_for_path(start.c_str())); folder)
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.get(), nullptr);
    g_signal_connect(chooser, "response", G_CALLBACK(on_folder_response), answer);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return future.get();
}

core::Result<void> GtkDesktop::open_folder(const std::filesystem::path& folder) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = "could not open the folder: ";
    text += error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return core::fail(text);
  }
  const std::string address = uri;
  g_free(uri);
  auto opened = std::make_shared<std::promise<core::Result<void>>>();
  auto future = opened->get_future();
  on_main_thread([address, opened] {
    open_with_default_handler(address,
                              [opened](core::Result<void> result) { opened->set_value(std::move(result)); });
  });
  // The outcome arrives through the main loop, so this wait also belongs on another thread.
  return future.get();
}

}  // namespace shell
