// SPDX-License-Identifier: MIT
// brisvane-launcher-selftest: the real launcher window and page, driven from inside once the page has loaded.
// It goes through the page's door exactly as the page does (a command call, a refused call, a refused
// address, native events in order, a refused navigation), prints one JSON line with what it saw and quits. A
// test build only: never installed.
//
// With --stay it then leaves a focused text field on the page and stays open, so the smoke test can try the
// window's title and the keyboard; on SIGUSR1 it prints {"field": VALUE} with the field's text and quits.
//
// With --commands it answers the smoke test line by line once the page has loaded: it prints {"ready": true},
// then reads lines on standard input. A line "native" prints {"native": STATE} with what the window holds
// (who has the keyboard, sizes, colours); any other line is run as the body of an async function in the page
// and prints {"result": VALUE} or {"error": TEXT}. End of input quits.
//
// With --first-answer it leaves the page to its own start and prints {"first_answer": SECONDS, "call": NAME}
// once the page's first command (a call of the command table, not the update check before it) has been
// answered (SECONDS on the system's real-time clock), then stays open; the start-up benchmark reads it.
//
// With --relaunch MARKER it asks the door to restart the program instead: the first run creates MARKER,
// prints
// {"relaunching": PID} and calls relaunch(); the run that starts next finds MARKER and prints {"relaunched":
// PID}.
#include <glib-unix.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "shell/app.h"

namespace {

constexpr int event_count = 200;

// Calls through the door and subscribes a listener for the events that follow.
constexpr const char* first_script = R"js(
const door = window.__BRISVANE__;
const out = { door_members: Object.keys(door).sort(), website: door.websiteBaseUrl, launcher: door.launcher,
              prefers_dark: window.matchMedia("(prefers-color-scheme: dark)").matches };
try { out.auth_state = await door.invoke("auth_state", {}); } catch (error) { out.auth_state_error = error; }
try { await door.invoke("no_such_command", {}); out.unknown_command = "answered"; }
catch (error) { out.unknown_command = typeof error + ": " + error; }
try { await door.invoke("auth_state", [1, 2]); out.bad_arguments = "answered"; }
catch (error) { out.bad_arguments = typeof error + ": " + error; }
try { await door.openUrl("file:///etc/passwd"); out.open_file_url = "opened"; }
catch (error) { out.open_file_url = typeof error + ": " + error; }
window.__selftest = { events: [], second: 0 };
door.listen("install-progress", (payload) => window.__selftest.events.push(payload));
const unsubscribe = door.listen("install-progress", () => { window.__selftest.second += 1; });
unsubscribe();
document.title = "A title the page chose";
return JSON.stringify(out);
)js";

// Waits for the native events, then tries to leave the page for another origin.
constexpr const char* second_script = R"js(
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const deadline = Date.now() + 15000;
while (window.__selftest.events.length < COUNT && Date.now() < deadline) await wait(20);
const events = window.__selftest.events;
const out = {
  count: events.length,
  in_order: events.every((payload, index) => payload.downloaded === index && payload.phase === "download"),
  unsubscribed_calls: window.__selftest.second,
};
const before = location.href;
location.href = "https://www.example.com/";
await wait(1500);
out.location_before = before;
out.location_after = location.href;
return JSON.stringify(out);
)js";

// A text field on top of the page, focused, for the keyboard checks.
constexpr const char* field_script = R"js(
const field = document.createElement("input");
field.id = "selftest-field";
field.type = "text";
field.style.cssText = "position: fixed; top: 8px; left: 8px; z-index: 2147483647; width: 300px";
document.body.appendChild(field);
field.focus();
return document.activeElement === field ? "focused" : "not focused";
)js";

void print(const core::Json& report) {
  (void)std::printf("%s\n", report.dump(-1, ' ', true, core::Json::error_handler_t::replace).c_str());
  (void)std::fflush(stdout);
}

gboolean on_usr1(gpointer data) {
  auto& page = *static_cast<shell::PageDriver*>(data);
  page.run_script("return document.getElementById(\"selftest-field\").value;",
                  [&page](core::Result<std::string> value) {
                    if (value)
                      print({{"field", *value}});
                    else
                      print({{"error", value.error()}});
                    page.quit(value ? 0 : 1);
                  });
  return G_SOURCE_REMOVE;
}

void finish(shell::PageDriver& page, const core::Json& report, int status, bool stay) {
  if (!stay || status != 0) {
    print(report);
    page.quit(status);
    return;
  }
  page.run_script(field_script, [&page, report = report](core::Result<std::string> focused) mutable {
    report["field"] = focused ? *focused : focused.error();
    g_unix_signal_add(SIGUSR1, on_usr1, &page);
    print(report);
  });
}

core::Json parsed(const std::string& text) {
  auto value = core::parse_strict(text);
  return value ? *value : core::Json(text);
}

void drive(shell::PageDriver& page, bool stay) {
  page.run_script(first_script, [&page, stay](core::Result<std::string> first) {
    if (!first) return finish(page, {{"error", "first script: " + first.error()}}, 1, stay);
    // Emitted from a worker thread, as the commands do.
    core::Context& ctx = page.context();
    ctx.pool.submit([&ctx] {
      for (int i = 0; i < event_count; ++i)
        ctx.events.emit("install-progress",
                        {{"phase", "download"}, {"downloaded", i}, {"total", event_count}});
    });
    std::string script = second_script;
    script.replace(script.find("COUNT"), 5, std::to_string(event_count));
    page.run_script(script, [&page, stay, calls = parsed(*first)](core::Result<std::string> second) {
      if (!second)
        return finish(page, {{"calls", calls}, {"error", "second script: " + second.error()}}, 1, stay);
      finish(page, {{"calls", calls}, {"events", parsed(*second)}}, 0, stay);
    });
  });
}

void relaunch(shell::PageDriver& page, const std::filesystem::path& marker) {
  if (std::filesystem::exists(marker)) {
    print({{"relaunched", getpid()}});
    page.quit(0);
    return;
  }
  std::ofstream(marker) << getpid();
  print({{"relaunching", getpid()}});
  page.run_script(
      "await window.__BRISVANE__.relaunch(); return \"answered\";",
      [&page](core::Result<std::string> answered) {
        // Reached only when the restart failed; on success the program has already left.
        print({{"error", answered ? "relaunch answered but the program went on" : answered.error()}});
        page.quit(1);
      });
}

void click_link(shell::PageDriver& page, const std::string& url) {
  std::string script = R"js(
const link = document.createElement("a");
link.href = URL_TEXT;
link.target = "_blank";
link.textContent = "a link";
document.body.appendChild(link);
const before = location.href;
const delivered = link.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
await new Promise((resolve) => setTimeout(resolve, 500));
return JSON.stringify({ prevented: !delivered, location_before: before, location_after: location.href });
)js";
  script.replace(script.find("URL_TEXT"), 8, core::Json(url).dump());
  page.run_script(script, [](core::Result<std::string> clicked) {
    if (clicked)
      print({{"clicked", parsed(*clicked)}});
    else
      print({{"error", clicked.error()}});
  });
}

// Reads the smoke test's lines from standard input and answers each with one line.
struct CommandReader {
  shell::PageDriver& page;
  std::string pending;

  void take(std::string_view bytes) {
    pending += bytes;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      answer(line);
    }
  }

  void answer(const std::string& line) {
    if (line.empty()) return;
    if (line == "native") return print({{"native", page.window_state()}});
    page.run_script(line, [](core::Result<std::string> value) {
      if (value)
        print({{"result", parsed(*value)}});
      else
        print({{"error", value.error()}});
    });
  }
};

gboolean on_command_input(gint fd, GIOCondition, gpointer data) {
  auto& reader = *static_cast<CommandReader*>(data);
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    reader.take(std::string_view(buffer, static_cast<std::size_t>(got)));
    return G_SOURCE_CONTINUE;
  }
  if (got < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
  reader.page.quit(0);
  return G_SOURCE_REMOVE;
}

void serve_commands(shell::PageDriver& page) {
  static CommandReader reader{page, {}};
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command_input,
                &reader);
  print({{"ready", true}});
}

double real_time_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  bool stay = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--stay") == 0)
      stay = true;
    else
      arguments.push_back(argv[i]);
  }
  arguments.push_back(nullptr);
  shell::RunOptions options;
  options.on_page_loaded = [stay](shell::PageDriver& page) { drive(page, stay); };
  if (argc == 3 && std::strcmp(argv[1], "--click-link") == 0) {
    const std::string url = argv[2];
    options.on_page_loaded = [url](shell::PageDriver& page) { click_link(page, url); };
  }
  if (argc == 3 && std::strcmp(argv[1], "--exit") == 0) {
    const std::string code = argv[2];
    options.on_page_loaded = [code](shell::PageDriver& page) {
      page.run_script("await window.__BRISVANE__.exit(" + code + "); return \"answered\";",
                      [](core::Result<std::string>) {});
    };
  }
  if (argc == 2 && std::strcmp(argv[1], "--commands") == 0) options.on_page_loaded = serve_commands;
  if (argc == 2 && std::strcmp(argv[1], "--first-answer") == 0) {
    options.on_page_loaded = nullptr;
    options.on_answer = [answered = false](std::string_view kind, std::string_view name) mutable {
      if (answered || kind != "invoke") return;
      answered = true;
      print({{"first_answer", real_time_now()}, {"call", std::string(name)}});
    };
  }
  if (argc == 3 && std::strcmp(argv[1], "--relaunch") == 0) {
    const std::filesystem::path marker = argv[2];
    options.on_page_loaded = [marker](shell::PageDriver& page) { relaunch(page, marker); };
  }
  shell::run(static_cast<int>(arguments.size()) - 1, arguments.data(), options);
}
