// A small WebSocket client (Boost.Beast behind this header). One task may
// read while another writes; Close may be called from any task and makes a
// pending Read fail.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace parlox::stt::ws {

struct DialOptions {
  base::http::Headers headers;
  // Limit of the opening handshake (connect, TLS and upgrade).
  std::chrono::milliseconds handshake_timeout{45000};
  // A PEM file of extra trusted CAs (tests); the system store is used too.
  std::string extra_ca_file;
  // An HTTP proxy ("http://[user:pass@]host:port") reached with CONNECT.
  // Unset: taken from HTTPS_PROXY / HTTP_PROXY and NO_PROXY of the
  // environment (never for loopback hosts); empty: none.
  std::optional<std::string> proxy;
  // A connection from which nothing comes for this long (not even the answer
  // to a ping, sent after half of it) is taken as dead: its pending read
  // fails. A link that died without a word (a laptop that woke on another
  // network) is found out so. Zero: never.
  std::chrono::milliseconds silence{8000};
};

// Payload of a dial error whose opening request got an HTTP answer other than
// the upgrade: its status, its Content-Type and (at most 64 KiB of) its body.
struct HandshakeFailure {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Payload of a read error after the peer sent a close frame. A close frame
// without a code has code 1005, as the protocol calls a missing one.
struct CloseInfo {
  int code = 0;
  std::string reason;
};

struct Message {
  bool binary = false;
  std::string data;
};

inline const base::Error kErrBadHandshake = base::Error::Fixed("websocket: bad handshake");
inline const base::Error kErrReadTimeout = base::Error::Fixed("i/o timeout");
// A read that failed because nothing came from the peer for DialOptions::silence.
inline const base::Error kErrSilent = base::Error::Fixed("no answer from the service");

class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Status WriteText(std::string_view text) = 0;
  virtual base::Status WriteBinary(std::string_view data) = 0;
  // Starts the closing handshake with this code and reason and returns at
  // once: a pending Read ends with the peer's answer (or when Close is called).
  virtual base::Status WriteClose(int code, std::string_view reason) = 0;
  // The next whole message. When the peer closed, the error carries CloseInfo.
  virtual base::Result<Message> Read() = 0;
  // As Read, but fails with kErrReadTimeout once `limit` passes; the
  // connection is of no further use after a timed-out read.
  virtual base::Result<Message> ReadUntil(std::chrono::steady_clock::time_point limit) = 0;
  // Closes the connection (no close frame); every later call does nothing.
  virtual void Close() = 0;
};

// Opens a connection to a ws:// (loopback only) or wss:// URL. Cancelling ctx
// aborts the opening. A refused opening carries HandshakeFailure. A header
// value holding CR, LF or NUL is refused before connecting.
base::Result<std::shared_ptr<Conn>> Dial(const base::Ctx& ctx, const std::string& url, const DialOptions& opts);

}  // namespace parlox::stt::ws
