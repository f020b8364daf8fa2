// Clients that send a request's body slowly: each sends its head at once,
// then a thread of the test's own gives every one of them a piece of body
// every so often, for as long as they live. What each is answered is read
// on the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "httpd/raw_client.h"

namespace parlox::testing {

class SlowSenders {
 public:
  // n clients of `port`, each sending `head`, then `piece` every `every`.
  SlowSenders(uint16_t port, size_t n, const std::string& head, std::string piece, std::chrono::milliseconds every) {
    for (size_t i = 0; i < n; ++i) {
      conns_.push_back(std::make_unique<RawConn>(port));
      ok_ = conns_.back()->Ok() && conns_.back()->Send(head) && ok_;
    }
    sender_ = std::jthread([this, piece = std::move(piece), every](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      for (;;) {
        // A slow client: time passes between its pieces.
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, stop, every, [] { return false; }) || stop.stop_requested()) return;
        for (auto& c : conns_) (void)c->TrySend(piece);
      }
    });
  }
  ~SlowSenders() { sender_.request_stop(); }
  SlowSenders(const SlowSenders&) = delete;
  SlowSenders& operator=(const SlowSenders&) = delete;

  // Every client connected and sent its head.
  bool Ok() const { return ok_; }
  size_t size() const { return conns_.size(); }
  RawConn& operator[](size_t i) { return *conns_[i]; }

 private:
  bool ok_ = true;
  std::vector<std::unique_ptr<RawConn>> conns_;
  std::jthread sender_;  // last: stopped and joined before the connections close
};

}  // namespace parlox::testing
