/*
 * Runs the MCP server over standard input and output. It loads the config and refuses when MCP is
 * disabled. It opens the meeting store under the home directory and serves lines until the input
 * ends or ctx is done.
 */
#include <unistd.h>

#include "config/config.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/stdio.h"
#include "meeting/store.h"

namespace parlox::mcpserver {

base::Status RunStdio(const base::Ctx& ctx, const std::string& version) {
  auto cfg = PARLOX_TRY_WRAP(config::Load(), "load config");
  if (!cfg.mcp.enabled) return base::Fail(kErrDisabled);
  auto home = PARLOX_TRY(config::HomeDir());
  auto store = PARLOX_TRY(meeting::NewStore(home + "/meetings"));
  tools::Surface surface = tools::New(store);
  meeting::Self self{cfg.profile.name, cfg.profile.emails, cfg.profile.aliases};
  // The profile is captured by value, so the surface always sees the identity loaded at startup.
  surface.SetSelf([self] { return self; });
  auto server = New(surface, cfg.mcp.allow_writes, version);
  return ServeLines(ctx, *server, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace parlox::mcpserver
