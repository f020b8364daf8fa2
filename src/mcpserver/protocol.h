// The Model Context Protocol machinery shared by both transports: JSON-RPC 2.0
// messages, the initialize handshake with protocol-version negotiation, ping,
// and tools (list and call) whose arguments and results are checked against
// their JSON Schemas. The tools themselves live elsewhere; a transport feeds
// messages to Protocol::Handle and writes back what it returns.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace parlox::mcpserver {

using base::JSON;

struct Implementation {
  std::string name;
  std::string title;
  std::string version;
};

struct ToolAnnotations {
  bool read_only = false;
  bool idempotent = false;
  std::optional<bool> destructive;  // sent only when set
};

// A tool handler gets the decoded arguments (always an object) and returns the
// structured result, or an error whose message the client sees as a failed call.
using ToolHandler = std::function<base::Result<JSON>(const base::Ctx&, const JSON& args)>;

struct Tool {
  std::string name;
  std::string description;
  ToolAnnotations annotations;
  JSON input_schema;
  JSON output_schema;
  ToolHandler handler;
};

// Protocol versions this server speaks, newest first.
const std::vector<std::string>& SupportedProtocolVersions();

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

class Protocol {
 public:
  Protocol(Implementation impl, std::string instructions);

  void AddTool(Tool tool);
  const std::vector<Tool>& Tools() const { return tools_; }

  // Handles one message (an object, or a batch array). Returns the reply, or
  // nullopt when nothing is to be sent (notifications, responses).
  std::optional<JSON> Handle(const base::Ctx& ctx, const JSON& message);
  // Parses `text` and handles it; a parse failure gives a parse-error reply.
  std::optional<JSON> HandleText(const base::Ctx& ctx, std::string_view text);

  // True when `message` (object or batch) holds at least one request (a message with an id and a method).
  static bool HasRequest(const JSON& message);
  static bool IsInitialize(const JSON& message);

 private:
  std::optional<JSON> HandleOne(const base::Ctx& ctx, const JSON& msg);
  JSON Initialize(const JSON& params);
  JSON ListTools() const;
  base::Result<JSON> CallTool(const base::Ctx& ctx, const JSON& params, int* error_code);

  Implementation impl_;
  std::string instructions_;
  std::vector<Tool> tools_;
  std::map<std::string, size_t, std::less<>> by_name_;
};

// Checks `value` against the subset of JSON Schema the tools use (type,
// properties, required, items, additionalProperties, enum). Returns a message
// describing the first mismatch, or nullopt when it conforms.
std::optional<std::string> ValidateSchema(const JSON& schema, const JSON& value);

}  // namespace parlox::mcpserver
