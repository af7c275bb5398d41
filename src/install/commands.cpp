// SPDX-License-Identifier: MIT
#include "install/commands.h"

#include "install/manifest.h"
#include "install/pipeline.h"
#include "install/uninstall.h"
#include "install/verify.h"

namespace install {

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
  table.push_back({"pause_install",
                   core::Mode::sync,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     pause_install(ctx);
                     return core::Json(nullptr);
                   }});
  return table;
}

}  // namespace install
