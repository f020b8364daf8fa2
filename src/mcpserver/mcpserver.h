// The MCP server over the user's meetings: six read tools, and five write
// tools when the settings allow changes, served over standard input/output
// (`parlox mcp`) or the token-protected loopback endpoint.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "mcpserver/protocol.h"
#include "tools/tools.h"

namespace parlox::mcpserver {

inline const base::Error kErrDisabled = base::Error::Fixed(
    "the Parlox MCP server is turned off: turn it on in Parlox \xE2\x86\x92 Settings \xE2\x86\x92 MCP");

inline constexpr const char* kInstructions =
    "Parlox keeps the user's meetings: titles, summaries, decisions, action items, notes and transcripts. Use "
    "search_meetings or list_meetings to find a meeting, then get_meeting or read_transcript by id.";

// The server with tools 1-6, and 7-11 when writes are allowed. An empty
// version announces "dev".
std::shared_ptr<Protocol> New(tools::Surface surface, bool allow_writes, std::string version);

// The `parlox mcp` command: loads the settings, refuses when MCP is off, opens
// the store and serves one client on standard input/output until it leaves.
base::Status RunStdio(const base::Ctx& ctx, const std::string& version);

// A new bearer token: 24 random bytes as 48 lower-case hexadecimal characters.
base::Result<std::string> NewToken();

// Helpers of the tools, exposed for tests.
int64_t ClampLimit(int64_t limit);
// A line's time from the meeting's start as "H:MM:SS".
std::string Offset(const base::Time& start, const base::Time& at);

}  // namespace parlox::mcpserver
