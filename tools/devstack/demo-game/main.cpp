// SPDX-License-Identifier: MIT
// The demo game the dev stack ships: a window showing the version and content folder the launcher started it
// with, the shell version of its bundle, and the content files it finds.
//
// For the end-to-end tests: when BRISVANE_DEMO_GAME_RECORD names a file, each start appends one JSON line
// with its arguments there; with BRISVANE_DEMO_GAME_HEADLESS=1 it exits right after that, without a window.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Collects the -SW arguments and the bundle's shell version into one AppData, records the
// arguments if asked, then either exits or shows the result in a GTK window. main keeps the
// AppData on its stack and hands its address to activate as signal data, so it has to outlive
// g_application_run. Recording comes before the headless check, so a headless run still leaves its
// line. The content folder is read only when the window is built.
struct GameArgs {
  std::vector<std::string> all;
  std::string version;
  std::string content_dir;
  bool has_version = false;
  bool has_content = false;
};

// Keeps every argument after argv[0] in order, recognised or not, for the record. The has_ flags
// tell a missing option from an empty one: "-SWVersion=" sets has_version and leaves version
// empty. If an option is repeated, the last one wins.
GameArgs read_args(int argc, char** argv) {
  GameArgs out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    out.all.push_back(a);
    if (a.starts_with("-SWVersion=")) {
      // Both prefixes are 11 characters long, so the value starts at index 11 in either branch.
      out.version = a.substr(11);
      out.has_version = true;
    } else if (a.starts_with("-SWContent=")) {
      out.content_dir = a.substr(11);
      out.has_content = true;
    }
  }
  return out;
}

// Appends {"args": [...]} as one line, so a test can check what the launcher passed.
bool record(const std::string& file, const GameArgs& args) {
  std::ofstream out(file, std::ios::app);
  out << nlohmann::json{{"args", args.all}}.dump() << "\n";
  // The stream buffers its output; flushing here makes a write error show in the state that is
  // returned.
  out.flush();
  return static_cast<bool>(out);
}

// Locates the bundle from the running binary, not the working directory: for /b/bin/game it reads
// /b/Resources/shell-version.txt. argv0 is the fallback when the /proc link cannot be read. A
// missing or empty file gives "unknown".
std::string shell_version(const char* argv0) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  std::ifstream in(self.parent_path().parent_path() / "Resources" / "shell-version.txt");
  std::string line;
  return std::getline(in, line) ? line : std::string("unknown");
}

// Divides by 1024 until the value drops below 1024 or the unit is GiB: 512 gives "512 B", 1536
// gives "1.5 KiB", and 2 TiB stays at "2048.0 GiB".
std::string human_size(std::uintmax_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buffer[32];
  (void)std::snprintf(buffer, sizeof buffer, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buffer;
}

// "name  (size)" for every regular file under `dir`, sorted by name.
std::vector<std::string> list_content(const std::string& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  // An option that was not given arrives here as an empty string, so activate can call this
  // without checking has_content.
  if (dir.empty() || !fs::is_directory(dir, ec)) return lines;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    lines.push_back(it->path().lexically_relative(dir).generic_string() + "  (" +
                    human_size(it->file_size(ec)) + ")");
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct AppData {
  GameArgs args;
  std::string shell;
};

// The new label has a floating reference, which the box takes over when the caller appends it;
// nobody has to free it.
GtkWidget* label(const std::string& text, const char* css_class = nullptr) {
  GtkWidget* w = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(w), 0);
  gtk_label_set_wrap(GTK_LABEL(w), TRUE);
  if (css_class != nullptr) gtk_widget_add_css_class(w, css_class);
  return w;
}

void activate(GtkApplication* app, gpointer user_data) {
  const auto* data = static_cast<const AppData*>(user_data);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Brisvane Simulator (demo)");
  gtk_window_set_default_size(GTK_WINDOW(window), 560, 420);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(box, 20);
  gtk_widget_set_margin_end(box, 20);
  gtk_widget_set_margin_top(box, 20);
  gtk_widget_set_margin_bottom(box, 20);
  gtk_box_append(GTK_BOX(box), label("Brisvane Simulator", "title-1"));
  gtk_box_append(GTK_BOX(box),
                 label("Version: " + (data->args.has_version
                                          ? (data->args.version.empty() ? "(empty)" : data->args.version)
                                          : "(not given)")));
  gtk_box_append(GTK_BOX(box), label("Game shell: " + data->shell));
  gtk_box_append(GTK_BOX(box), label("Content folder: " +
                                     (data->args.has_content ? data->args.content_dir : "(not given)")));

  const auto files = list_content(data->args.content_dir);
  gtk_box_append(GTK_BOX(box), label(files.empty() ? "No content files found."
                                                   : "Content files (" + std::to_string(files.size()) + "):",
                                     "heading"));
  GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  for (const std::string& f : files) gtk_box_append(GTK_BOX(list), label(f, "monospace"));
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
  // The scroller takes the spare height, which keeps the Quit button at the bottom however long
  // the list is.
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_box_append(GTK_BOX(box), scroller);

  GtkWidget* quit = gtk_button_new_with_label("Quit");
  gtk_widget_set_halign(quit, GTK_ALIGN_END);
  // The swapped form passes the window, not the button, as the first argument gtk_window_destroy
  // receives. With its only window gone, the application's run ends.
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_window_destroy), window);
  gtk_box_append(GTK_BOX(box), quit);

  gtk_window_set_child(GTK_WINDOW(window), box);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  AppData data{read_args(argc, argv), shell_version(argv[0])};
  // An empty value counts as unset. A failed write is reported on stderr only; the start goes on.
  if (const char* file = std::getenv("BRISVANE_DEMO_GAME_RECORD"); file != nullptr && *file != '\0') {
    if (!record(file, data.args))
      (void)std::fprintf(stderr, "brisvane-demo-game: could not write %s\n", file);
  }
  // Only the exact value "1" counts. Returning before the first GTK call means no display is
  // needed.
  if (const char* headless = std::getenv("BRISVANE_DEMO_GAME_HEADLESS");
      headless != nullptr && std::string(headless) == "1")
    return 0;

  // The game's own arguments are not GTK options, so GTK only sees the program name; several copies may run.
  GtkApplication* app = gtk_application_new("com.brisvane.simulator.demo", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), &data);
  char* gtk_argv[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, gtk_argv);
  g_object_unref(app);
  return status;
}
