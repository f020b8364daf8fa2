// The eviction of idle connections: when accepting runs out of descriptors,
// the oldest connection that has sent no request yet gives its own up.
#include <boost/asio/post.hpp>

#include "httpd/listener_internal.h"

namespace parlox::httpd {

namespace detail {

// Whether the listener may drop this connection for a new one when out of
// descriptors (see Impl::droppable). On the strand.
void Conn::Droppable(bool may) {
  may_drop = may;
  std::lock_guard l(owner.mu);
  if (!may) return NotDroppableLocked();
  if (!droppable_at) droppable_at = owner.droppable.insert(owner.droppable.end(), this);
}
void Conn::NotDroppableLocked() {
  if (droppable_at) owner.droppable.erase(*droppable_at);
  droppable_at.reset();
}

}  // namespace detail

using detail::Conn;

// Closes the oldest droppable connection and accepts again once it is
// closed; false when there is none.
bool Listener::Impl::DropOldest() {
  std::shared_ptr<Conn> oldest;
  {
    std::lock_guard l(mu);
    while (!oldest && !droppable.empty()) {
      Conn* c = droppable.front();
      c->NotDroppableLocked();
      oldest = c->weak_from_this().lock();  // none while it is being destroyed
    }
  }
  if (!oldest) return false;
  try {
    asio::post(oldest->sock.get_executor(), [this, oldest] {
      // Its head may have come meanwhile: then it stays, and the next one is tried.
      if (oldest->may_drop) oldest->Close();
      asio::post(acceptor.get_executor(), [this] { Accept(); });
    });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace parlox::httpd
