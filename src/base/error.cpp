/*
 * Makes errors whose identity is their node's address, chains a cause under a new message, and
 * walks that chain to match identity; Wrap prefixes context to the cause's text.
 */
#include "base/error.h"

namespace parlox::base {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // Copies of the Error share this node, so every copy keeps the same identity.
  n->id = n.get();
  return Error(std::move(n));
}

Error Error::WithCause(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::make_shared<const Error>(std::move(cause));
  n->id = n.get();
  return Error(std::move(n));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr) {
    if (n->id == target.node_->id) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string msg;
  // The 2 is the length of the ": " separator.
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error::WithCause(std::move(msg), cause);
}

}  // namespace parlox::base
