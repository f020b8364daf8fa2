// An OpenAI-compatible translation server on loopback whose answers wait
// for the test: a translator as slow as the test makes it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "translate/translate.h"

namespace parlox::pipeline::testing {

// Answers each translation request ("[de] " and the text) only when the
// test lets it.
class HeldChatServer {
 public:
  HeldChatServer() {
    server_.Route("POST", "/v1/chat/completions", [this](const fakes::RecordedRequest& r) {
      std::string text;
      if (auto body = base::ParseJSON(r.body); body && body->is_object())
        text = base::JSONString((*body)["messages"][1], "content");
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return released_ > answered_ || stopping_; });
      ++answered_;
      const base::JSON message = {{"role", "assistant"}, {"content", "[de] " + text}};
      return fakes::Reply::JSON(base::DumpJSON(base::JSON{{"choices", base::JSON::array({{{"message", message}}})}}));
    });
  }
  ~HeldChatServer() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    server_.Stop();
  }
  // Lets the next request held (or to come) be answered.
  void Release() {
    std::lock_guard l(mu_);
    ++released_;
    cv_.notify_all();
  }
  bool WaitForRequests(size_t n) const { return server_.WaitForRequests(n); }
  size_t Requests() const { return server_.Count("POST", "/v1/chat/completions"); }
  std::shared_ptr<translate::Translator> Translator() const {
    return std::make_shared<translate::LLMTranslator>(server_.BaseURL() + "/v1", "key", "model");
  }

 private:
  fakes::FakeServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0, answered_ = 0;
  bool stopping_ = false;
};

}  // namespace parlox::pipeline::testing
