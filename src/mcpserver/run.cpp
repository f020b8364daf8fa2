#include <unistd.h>

#include "config/config.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/stdio.h"
#include "meeting/store.h"

namespace parlox::mcpserver {

base::Status RunStdio(const base::Ctx& ctx, const std::string& version) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "load config"));
  if (!cfg->MCP.Enabled) return base::Fail(ErrDisabled);
  auto home = config::HomeDir();
  if (!home) return base::Fail(home.error());
  auto store = meeting::NewStore(*home + "/meetings");
  if (!store) return base::Fail(store.error());
  tools::Surface surface = tools::New(*store);
  meeting::Self self{cfg->Profile.Name, cfg->Profile.Emails, cfg->Profile.Aliases};
  surface.SetSelf([self] { return self; });
  auto server = New(surface, cfg->MCP.AllowWrites, version);
  return ServeLines(ctx, *server, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace parlox::mcpserver
