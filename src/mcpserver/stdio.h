// MCP over standard input and output: one JSON-RPC message per line each way,
// nothing but protocol on the output.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "mcpserver/protocol.h"

namespace parlox::mcpserver {

// Serves `protocol` on the two file descriptors until the input ends (the
// client disconnected) or ctx is done. A read or write failure is returned.
base::Status ServeLines(const base::Ctx& ctx, Protocol& protocol, int in_fd, int out_fd);

}  // namespace parlox::mcpserver
