// SPDX-License-Identifier: MIT
// brisvane-launcher-selftest: the real launcher window and page, driven from inside once the page has loaded.
// It goes through the page's door exactly as the page does (a command call, a refused call, a refused
// address, native events in order, a refused navigation), prints one JSON line with what it saw and quits. A
// test build only: never installed.
#include <cstdio>

#include "core/json.h"
#include "shell/app.h"

namespace {

constexpr int event_count = 200;

// Calls through the door and subscribes a listener for the events that follow.
constexpr const char* first_script = R"js(
const door = window.__BRISVANE__;
const out = { door_members: Object.keys(door).sort(), website: door.websiteBaseUrl };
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

void finish(shell::PageDriver& page, const core::Json& report, int status) {
  std::printf("%s\n", report.dump(-1, ' ', true, core::Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  page.quit(status);
}

core::Json parsed(const std::string& text) {
  auto value = core::parse_strict(text);
  return value ? *value : core::Json(text);
}

void drive(shell::PageDriver& page) {
  page.run_script(first_script, [&page](core::Result<std::string> first) {
    if (!first) return finish(page, {{"error", "first script: " + first.error()}}, 1);
    // Emitted from a worker thread, as the commands do.
    core::Context& ctx = page.context();
    ctx.pool.submit([&ctx] {
      for (int i = 0; i < event_count; ++i)
        ctx.events.emit("install-progress",
                        {{"phase", "download"}, {"downloaded", i}, {"total", event_count}});
    });
    std::string script = second_script;
    script.replace(script.find("COUNT"), 5, std::to_string(event_count));
    page.run_script(script, [&page, calls = parsed(*first)](core::Result<std::string> second) {
      if (!second) return finish(page, {{"calls", calls}, {"error", "second script: " + second.error()}}, 1);
      finish(page, {{"calls", calls}, {"events", parsed(*second)}}, 0);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  shell::RunOptions options;
  options.on_page_loaded = drive;
  return shell::run(argc, argv, options);
}
