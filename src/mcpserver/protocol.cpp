/*
 * Answers JSON-RPC 2.0 for an MCP server: initialize, ping, tools/list and tools/call, with a
 * subset of JSON Schema used to check tool arguments and results. HandleText parses the text,
 * Handle splits batches, and HandleOne checks the envelope and dispatches by method. CallTool
 * finds the tool through by_name_, an index into tools_, validates the arguments, runs the handler
 * and wraps its result. Tools are added with AddTool; Initialize keeps no state, so every
 * initialize is answered the same way.
 */
#include "mcpserver/protocol.h"

#include <cmath>

#include "base/fs.h"

namespace parlox::mcpserver {
namespace {

// The JSON-RPC error envelope; id is null where the request's id could not be read.
JSON ErrorReply(const JSON& id, int code, std::string message) {
  JSON e = JSON::object();
  e["code"] = code;
  e["message"] = std::move(message);
  JSON r = JSON::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = std::move(e);
  return r;
}

JSON ResultReply(const JSON& id, JSON result) {
  JSON r = JSON::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

// A request needs a method and a non-null id; anything else is a notification or response and gets
// no reply.
bool IsRequestObject(const JSON& m) {
  return m.is_object() && m.contains("method") && m.contains("id") && !m["id"].is_null();
}

// Names as JSON Schema spells them, for error texts; both integer kinds print as "integer".
const char* TypeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null: return "null";
    case JSON::value_t::boolean: return "boolean";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned: return "integer";
    case JSON::value_t::number_float: return "number";
    case JSON::value_t::string: return "string";
    case JSON::value_t::array: return "array";
    case JSON::value_t::object: return "object";
    default: return "unknown";
  }
}

bool HasType(const JSON& v, const std::string& t) {
  if (t == "null") return v.is_null();
  if (t == "boolean") return v.is_boolean();
  if (t == "string") return v.is_string();
  if (t == "array") return v.is_array();
  if (t == "object") return v.is_object();
  if (t == "number") return v.is_number();
  // A float with no fraction counts as an integer: 3.0 passes, while 3.5 and infinity fail.
  if (t == "integer") {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    if (v.is_number_float()) {
      double d = v.get<double>();
      return std::isfinite(d) && std::floor(d) == d;
    }
    return false;
  }
  return false;
}

// Checks only type, enum, required, properties, additionalProperties and items, recursing into
// members and elements; other keywords are ignored. Returns the first failure with its path, such
// as "/limit: has type string, want integer", or nullopt.
std::optional<std::string> Validate(const JSON& schema, const JSON& value, const std::string& path) {
  // A schema that is not an object, including true, accepts anything.
  if (!schema.is_object()) return std::nullopt;
  const std::string where = path.empty() ? "root" : path;
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    std::string want;
    if (t->is_string()) {
      ok = HasType(value, t->get<std::string>());
      want = t->get<std::string>();
    } else if (t->is_array()) {
      for (const auto& one : *t) {
        if (one.is_string() && HasType(value, one.get<std::string>())) ok = true;
        if (!want.empty()) want += " or ";
        want += one.is_string() ? one.get<std::string>() : "?";
      }
    } else {
      // A "type" that is neither a string nor a list is not checked.
      ok = true;
    }
    if (!ok) return fmt::format("{}: has type {}, want {}", where, TypeName(value), want);
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    // Uses JSON equality, so 1 and "1" differ.
    for (const auto& one : *e) found = found || one == value;
    if (!found) return fmt::format("{}: value is not one of the allowed values", where);
  }
  if (value.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      std::vector<std::string> missing;
      for (const auto& k : *req) {
        if (k.is_string() && !value.contains(k.get<std::string>())) missing.push_back(k.get<std::string>());
      }
      if (!missing.empty()) {
        std::string list;
        // Missing names come quoted and comma-separated, as in missing properties: ["id", "q"].
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + base::QuoteJSON(m);
        return fmt::format("{}: missing properties: [{}]", where, list);
      }
    }
    const JSON* props = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
    const JSON* extra = nullptr;
    if (auto a = schema.find("additionalProperties"); a != schema.end()) extra = &*a;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string child = path + "/" + it.key();
      // Declared properties are checked by their own schema. For any other property,
      // additionalProperties false rejects it, an object schema checks it, and with no such
      // keyword it passes.
      if (props && props->contains(it.key())) {
        if (auto err = Validate((*props)[it.key()], it.value(), child)) return err;
      } else if (extra) {
        if (extra->is_boolean() && !extra->get<bool>()) {
          return fmt::format("{}: unexpected additional property {}", where, base::QuoteJSON(it.key()));
        }
        if (extra->is_object()) {
          if (auto err = Validate(*extra, it.value(), child)) return err;
        }
      }
    }
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      size_t i = 0;
      for (const auto& el : value) {
        // Element paths carry the index: /ids/0, /ids/1.
        if (auto err = Validate(*items, el, fmt::format("{}/{}", path, i++))) return err;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& SupportedProtocolVersions() {
  // Newest first; the first is offered when a client asks for a version not in the list.
  static const std::vector<std::string> kVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};
  return kVersions;
}

std::optional<std::string> ValidateSchema(const JSON& schema, const JSON& value) { return Validate(schema, value, ""); }

Protocol::Protocol(Implementation impl, std::string instructions)
    : impl_(std::move(impl)), instructions_(std::move(instructions)) {}

void Protocol::AddTool(Tool tool) {
  // Adding a name twice points by_name_ at the later tool, while both still appear in tools/list.
  by_name_[tool.name] = tools_.size();
  tools_.push_back(std::move(tool));
}

bool Protocol::HasRequest(const JSON& message) {
  // A batch holds a request when any member does.
  if (message.is_array()) {
    for (const auto& m : message) {
      if (IsRequestObject(m)) return true;
    }
    return false;
  }
  return IsRequestObject(message);
}

bool Protocol::IsInitialize(const JSON& message) {
  auto one = [](const JSON& m) {
    return IsRequestObject(m) && m["method"].is_string() && m["method"].get<std::string>() == "initialize";
  };
  if (message.is_array()) {
    for (const auto& m : message) {
      if (one(m)) return true;
    }
    return false;
  }
  return one(message);
}

std::optional<JSON> Protocol::HandleText(const base::Ctx& ctx, std::string_view text) {
  auto parsed = base::ParseJSON(text);
  // Text that is not JSON gets a parse error with id null, since no id can be read.
  if (!parsed) return ErrorReply(nullptr, kParseError, "parse error: " + parsed.error().Message());
  return Handle(ctx, *parsed);
}

std::optional<JSON> Protocol::Handle(const base::Ctx& ctx, const JSON& message) {
  if (message.is_array()) {
    // An empty batch gets one error, not an empty array.
    if (message.empty()) return ErrorReply(nullptr, kInvalidRequest, "invalid request: empty batch");
    JSON replies = JSON::array();
    for (const auto& m : message) {
      if (auto r = HandleOne(ctx, m)) replies.push_back(std::move(*r));
    }
    // A batch of notifications alone gets no reply at all.
    if (replies.empty()) return std::nullopt;
    return replies;
  }
  return HandleOne(ctx, message);
}

std::optional<JSON> Protocol::HandleOne(const base::Ctx& ctx, const JSON& msg) {
  // Each non-object member of a batch gets its own error.
  if (!msg.is_object()) return ErrorReply(nullptr, kInvalidRequest, "invalid request: not an object");
  JSON id = msg.contains("id") ? msg["id"] : JSON(nullptr);
  // A message with no method is treated as a response and ignored, even when its other fields are
  // malformed.
  if (!msg.contains("method")) return std::nullopt;  // a response to nothing we asked: ignore
  if (!msg["method"].is_string()) return ErrorReply(id, kInvalidRequest, "invalid request: method is not a string");
  // Only strings and integers are valid ids; the error goes out with id null, since the given id
  // cannot be echoed.
  if (!id.is_null() && !id.is_string() && !id.is_number_integer() && !id.is_number_unsigned()) {
    return ErrorReply(nullptr, kInvalidRequest, "invalid request: bad id");
  }
  const std::string method = msg["method"].get<std::string>();
  const bool notification = !msg.contains("id") || id.is_null();
  const JSON params = msg.contains("params") ? msg["params"] : JSON::object();
  // Notifications are dropped after the envelope checks, whatever their method, so an unknown
  // notification gets no error.
  if (notification) return std::nullopt;  // notifications/initialized, notifications/cancelled, ...

  if (method == "initialize") {
    // Only non-object params are refused; missing params were already turned into an empty object.
    if (!params.is_object()) return ErrorReply(id, kInvalidParams, "invalid params");
    return ResultReply(id, Initialize(params));
  }
  if (method == "ping") return ResultReply(id, JSON::object());
  if (method == "tools/list") return ResultReply(id, ListTools());
  if (method == "tools/call") {
    int code = 0;
    auto r = CallTool(ctx, params, &code);
    if (!r) return ErrorReply(id, code, r.error().Message());
    return ResultReply(id, std::move(*r));
  }
  return ErrorReply(id, kMethodNotFound, fmt::format("method not found: {}", base::QuoteJSON(method)));
}

JSON Protocol::Initialize(const JSON& params) {
  const auto& supported = SupportedProtocolVersions();
  // Echoes the client's version when it is supported, otherwise offers the newest.
  std::string version = supported.front();
  std::string asked = base::JSONString(params, "protocolVersion");
  for (const auto& v : supported) {
    if (v == asked) version = v;
  }
  JSON info = JSON::object();
  info["name"] = impl_.name;
  if (!impl_.title.empty()) info["title"] = impl_.title;
  info["version"] = impl_.version;
  JSON caps = JSON::object();
  // listChanged is false: no notices of changes to the tool list are promised.
  caps["tools"] = JSON{{"listChanged", false}};
  JSON r = JSON::object();
  r["protocolVersion"] = version;
  r["capabilities"] = std::move(caps);
  r["serverInfo"] = std::move(info);
  if (!instructions_.empty()) r["instructions"] = instructions_;
  return r;
}

JSON Protocol::ListTools() const {
  JSON list = JSON::array();
  for (const auto& t : tools_) {
    JSON ann = JSON::object();
    // destructiveHint is sent only when set; the other two hints are always sent.
    if (t.annotations.destructive) ann["destructiveHint"] = *t.annotations.destructive;
    ann["idempotentHint"] = t.annotations.idempotent;
    ann["readOnlyHint"] = t.annotations.read_only;
    JSON j = JSON::object();
    j["name"] = t.name;
    j["description"] = t.description;
    j["inputSchema"] = t.input_schema;
    if (!t.output_schema.is_null()) j["outputSchema"] = t.output_schema;
    j["annotations"] = std::move(ann);
    list.push_back(std::move(j));
  }
  return JSON{{"tools", std::move(list)}};
}

// Protocol faults (bad params, unknown tool, bad output) fail with *code set. Failures of the tool
// itself come back as a successful result with isError set.
base::Result<JSON> Protocol::CallTool(const base::Ctx& ctx, const JSON& params, int* code) {
  *code = kInvalidParams;
  // *code stays kInvalidParams for every failure before the tool runs.
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return base::Fail(base::Error::New("invalid params: missing tool name"));
  }
  const std::string name = params["name"].get<std::string>();
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return base::Fail(base::Errorf("unknown tool {}", base::QuoteJSON(name)));
  const Tool& tool = tools_[it->second];
  JSON args = JSON::object();
  // Missing or null arguments become an empty object, so a schema's required list still reports
  // what is absent.
  if (params.contains("arguments") && !params["arguments"].is_null()) args = params["arguments"];

  auto error_result = [](std::string text) {
    JSON block = {{"type", "text"}, {"text", std::move(text)}};
    JSON r = JSON::object();
    r["content"] = JSON::array({std::move(block)});
    r["isError"] = true;
    return r;
  };
  // Argument errors are tool results with isError set, not JSON-RPC errors.
  if (auto bad = ValidateSchema(tool.input_schema, args)) return error_result("validating \"arguments\": " + *bad);

  base::Result<JSON> out = base::Fail(base::Error::New("tool did not run"));
  try {
    // A std::exception from the handler is caught and reported like a returned error.
    out = tool.handler(ctx, args);
  } catch (const std::exception& e) {
    out = base::Fail(base::Error::New(e.what()));
  }
  // The error text passes through HideLocalPaths before it goes to the client.
  if (!out) return error_result(base::fs::HideLocalPaths(out.error().Message()));
  if (!tool.output_schema.is_null()) {
    // A result that breaks its own output schema is a server fault, reported as kInternalError
    // rather than as a tool error.
    if (auto bad = ValidateSchema(tool.output_schema, *out)) {
      *code = kInternalError;
      return base::Fail(base::Errorf("validating tool output: {}", *bad));
    }
  }
  // The result goes out twice: as JSON text in content and as the object itself in
  // structuredContent.
  JSON block = {{"type", "text"}, {"text", base::DumpJSON(*out)}};
  JSON r = JSON::object();
  r["content"] = JSON::array({std::move(block)});
  r["structuredContent"] = std::move(*out);
  return r;
}

}  // namespace parlox::mcpserver
