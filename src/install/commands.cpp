// SPDX-License-Identifier: MIT
#include "install/commands.h"

#include "install/manifest.h"
#include "install/move.h"
#include "install/pipeline.h"
#include "install/uninstall.h"
#include "install/verify.h"
#include "store/paths.h"

namespace install {

namespace {

// The desktop, or the text that says this program has none to ask.
core::Result<core::Desktop*> desktop_of(core::Context& ctx) {
  // Handlers dereference the desktop without a null check of their own, so a missing one has to
  // become a failure here.
  if (ctx.desktop == nullptr) return core::fail("This needs the launcher's window.");
  return ctx.desktop;
}

// Takes the folder as a result, so that callers can pass a lookup on unchecked and its failure is
// reported here. The desktop is checked first: without one, the answer is the window message even
// if the lookup failed too, and no folder is created.
core::Result<core::Json> open_folder(core::Context& ctx, const core::Result<std::filesystem::path>& folder) {
  auto desktop = desktop_of(ctx);
  if (!desktop) return core::fail(desktop.error());
  if (!folder) return core::fail(folder.error());
  // Comes before the desktop is asked, so that a folder that does not exist yet can still be
  // opened.
  TRY(store::make_directories(*folder));
  TRY((*desktop)->open_folder(*folder));
  return core::Json(nullptr);
}

}  // namespace

// Builds a fresh table on each call. An entry holds the command's name, its mode, the arguments it
// takes and a handler that turns the result of the install or store code into JSON. The handlers
// capture nothing and work on the context they are given, so the table is not tied to one context.
// Failures are passed on with their own text, and commands with nothing to report answer null. All
// entries are async except pause_install.
std::vector<core::Command> commands() {
  std::vector<core::Command> table;
  table.push_back({"get_manifest",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     auto manifest = fetch_manifest(ctx);
                     if (!manifest) return core::fail(manifest.error());
                     return manifest_to_json(*manifest);
                   }});
  table.push_back({"install_update",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     auto version = install_update(ctx);
                     if (!version) return core::fail(version.error());
                     return core::Json(*version);
                   }});
  table.push_back({"uninstall_game",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     TRY(uninstall_game(ctx));
                     return core::Json(nullptr);
                   }});
  table.push_back({"verify_game",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     auto broken = verify_game(ctx);
                     if (!broken) return core::fail(broken.error());
                     core::Json answer = core::Json::object();
                     // The result goes under a key of an object, unlike the bare version text of
                     // install_update, so a caller has to read "broken" from the answer.
                     answer["broken"] = *broken;
                     return answer;
                   }});
  table.push_back({"repair_game",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     TRY(repair_game(ctx));
                     return core::Json(nullptr);
                   }});
  table.push_back({"move_game",
                   core::Mode::async,
                   {{"folder", core::ArgType::string}},
                   [](core::Context& ctx, const core::Json& args) -> core::Result<core::Json> {
                     // The handler does not check the argument itself: it relies on "folder" being
                     // declared as a string in the argument list above, and the two must be
                     // changed together.
                     TRY(move_game(ctx, args["folder"].get<std::string>()));
                     return core::Json(nullptr);
                   }});
  table.push_back({"game_storage",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     // All four values come from one call, so a failure yields no partly filled
                     // answer.
                     auto storage = game_storage(ctx);
                     if (!storage) return core::fail(storage.error());
                     core::Json answer = core::Json::object();
                     answer["folder"] = storage->folder.string();
                     answer["game_bytes"] = storage->game_bytes;
                     answer["free_bytes"] = storage->free_bytes;
                     answer["resumable_bytes"] = storage->resumable_bytes;
                     return answer;
                   }});
  table.push_back({"choose_game_folder",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     auto desktop = desktop_of(ctx);
                     if (!desktop) return core::fail(desktop.error());
                     // Looked up only to give the dialog a starting place, yet a failure here ends
                     // the command before any dialog is shown.
                     auto folder = store::game_folder(ctx);
                     if (!folder) return core::fail(folder.error());
                     // Starts beside the current game folder rather than inside it: for
                     // /data/games/one the dialog is given /data/games.
                     auto chosen = (*desktop)->choose_folder(folder->parent_path());
                     if (!chosen) return core::fail(chosen.error());
                     // There are two layers to tell apart: a failed dialog was returned as an
                     // error above, while a dialog that worked but yielded no folder answers null.
                     // A chosen folder is only reported as text; moving the game there takes a
                     // separate move_game call.
                     return *chosen ? core::Json((*chosen)->string()) : core::Json(nullptr);
                   }});
  table.push_back({"open_game_folder",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     // The lookup's result is passed on unchecked because open_folder tests it
                     // after the desktop.
                     return open_folder(ctx, store::game_folder(ctx));
                   }});
  table.push_back({"open_log_folder",
                   core::Mode::async,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     // A missing state directory is sent through open_folder as a failure instead
                     // of being returned directly, which keeps the order of checks: without a
                     // desktop the answer is the window message, otherwise "unknown path". The
                     // test must also come before the dereference below.
                     if (!ctx.dirs.state) return open_folder(ctx, core::fail("unknown path"));
                     return open_folder(ctx, *ctx.dirs.state);
                   }});
  table.push_back({"pause_install",
                   core::Mode::sync,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     // Null: the run stops now; a text: what it finishes first.
                     if (auto waits = pause_install(ctx)) return core::Json(*waits);
                     return core::Json(nullptr);
                   }});
  return table;
}

}  // namespace install
