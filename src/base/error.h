// Errors as values.
//
// An Error is an immutable chain of nodes: a message, an optional cause, an
// identity (so fixed errors can be recognised through any amount of wrapping)
// and an optional typed payload (so errors that carry data can be recognised
// by type).
//
//   inline const base::Error kErrNotFound = base::Error::Fixed("meeting not found");
//   auto m = PARLOX_TRY_WRAP(ParseDoc(text), fmt::format("parse meeting {}", id));
//   if (base::IsError(err, kErrNotFound)) ...
//   if (auto* e = base::AsError<summarize::Error>(err)) ...
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace parlox::base {

class Error {
 public:
  // A fresh error with its own identity.
  static Error New(std::string message);
  // A fixed error meant to be held as a constant and compared by identity.
  static Error Fixed(std::string message) { return New(std::move(message)); }
  // A new error whose text is `message` (which normally already contains the
  // cause's text) and whose cause is `cause`.
  static Error WithCause(std::string message, Error cause);
  // An error carrying a typed payload, recognised with AsError<T>.
  template <class T>
  static Error Typed(T payload, std::string message, std::optional<Error> cause = std::nullopt);

  Error() : Error(New("unknown error")) {}

  const std::string& Message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps has target's identity.
  bool Is(const Error& target) const;

  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr) {
      if (n->payload.has_value() && n->payload.type() == typeid(T)) return std::any_cast<T>(&n->payload);
    }
    return nullptr;
  }

  // Identity comparison of the error itself (not its chain).
  bool SameAs(const Error& other) const { return node_->id == other.node_->id; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    const void* id = nullptr;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
Error Error::Typed(T payload, std::string message, std::optional<Error> cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  if (cause) n->cause = std::make_shared<const Error>(std::move(*cause));
  n->payload = std::move(payload);
  n->id = n.get();
  return Error(std::move(n));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// "context: cause"
Error Wrap(const Error& cause, std::string_view context);
// A message with the cause's text substituted for "{}" positions is built by the
// caller; the cause is kept for identity: Wrapf(err, "parse meeting {}: {}", id, err.Message()).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCause(fmt::format(f, std::forward<Args>(args)...), cause);
}
// A new error with its own identity and a formatted message.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

inline bool IsError(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
const T* AsError(const Error& err) {
  return err.As<T>();
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace parlox::base

// Passing an error up.
//
// PARLOX_TRY(expr) evaluates expr, a base::Result<T> or a base::Status. On an
// error it returns that error, unchanged, from the enclosing function (which
// returns a Result or a Status); otherwise it gives the T (nothing for a Status):
//
//   auto doc = PARLOX_TRY(impl_->Load(id));
//   PARLOX_TRY(f.Write(data));
//
// PARLOX_TRY_WRAP(expr, context) returns base::Wrap(error, context) instead
// ("context: cause", the cause's identity kept); context is evaluated only on
// an error, so it may format:
//
//   auto m = PARLOX_TRY_WRAP(DecodeDoc(text), fmt::format("parse meeting {}", id));
//
// Both are GCC statement expressions; an lvalue argument is copied, not moved from.
#define PARLOX_TRY(...) PARLOX_TRY_NAMED_(PARLOX_TRY_VAR_(__COUNTER__), __VA_ARGS__)
#define PARLOX_TRY_WRAP(expr, context) PARLOX_TRY_WRAP_NAMED_(PARLOX_TRY_VAR_(__COUNTER__), expr, context)

// The held result gets a name of its own in every use, so that a PARLOX_TRY
// inside another one's argument shadows nothing.
#define PARLOX_TRY_CAT_(a, b) a##b
#define PARLOX_TRY_VAR_(n) PARLOX_TRY_CAT_(parlox_try_result_, n)
#define PARLOX_TRY_NAMED_(r, ...)                                        \
  ({                                                                     \
    auto&& r = (__VA_ARGS__);                                            \
    if (!r) [[unlikely]]                                                 \
      return ::parlox::base::Fail(std::forward<decltype(r)>(r).error()); \
    *std::forward<decltype(r)>(r);                                       \
  })
#define PARLOX_TRY_WRAP_NAMED_(r, expr, context)                             \
  ({                                                                         \
    auto&& r = (expr);                                                       \
    if (!r) [[unlikely]]                                                     \
      return ::parlox::base::Fail(::parlox::base::Wrap(r.error(), context)); \
    *std::forward<decltype(r)>(r);                                           \
  })

template <>
struct fmt::formatter<parlox::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const parlox::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
