// A random source for tests: byte k of its stream is (k * 37 + 11) mod 256, the
// stream that tests/e2ee/make_golden.py draws from. It can be told to fail
// once a number of bytes has been drawn.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

#include "e2ee/secret.h"

namespace parlox::test {

class ScriptedRandom : public e2ee::Random {
 public:
  explicit ScriptedRandom(size_t start = 0, size_t fail_after = std::numeric_limits<size_t>::max())
      : k_(start), fail_after_(fail_after) {}
  base::Status Fill(std::span<unsigned char> out) override {
    if (drawn_ + out.size() > fail_after_) return base::Fail(base::Error::New("scripted random source failure"));
    for (unsigned char& b : out) b = static_cast<unsigned char>((k_++ * 37 + 11) % 256);
    drawn_ += out.size();
    return {};
  }
  size_t Drawn() const { return drawn_; }

 private:
  size_t k_;
  size_t fail_after_;
  size_t drawn_ = 0;
};

}  // namespace parlox::test
