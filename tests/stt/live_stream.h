// Driving a live engine from a test: the caller's side of a stream.
#pragma once

#include <vector>

#include "base/context.h"
#include "stt/stt.h"

namespace parlox::stt::testing {

// Reads the stream's results until the engine closes the queue.
inline std::vector<Result> Drain(const StreamQueues& q, const base::Ctx& ctx) {
  std::vector<Result> out;
  while (auto r = q.results->Recv(ctx)) out.push_back(*r);
  return out;
}

// Sends the chunks, closes the audio queue and reads every result; the
// context is cancelled afterwards, as the live pipeline does.
inline std::vector<Result> SendAndDrain(StreamEngine& engine, const Options& opts, const std::vector<PCM>& chunks) {
  auto ctx = base::WithCancel(base::Background());
  auto q = engine.Stream(ctx, opts);
  if (!q) {
    ADD_FAILURE() << q.error().Message();
    return {};
  }
  for (const auto& c : chunks) EXPECT_TRUE(q->audio->Send(ctx, c));
  q->audio->Close();
  auto out = Drain(*q, ctx);
  ctx->Cancel();
  return out;
}

}  // namespace parlox::stt::testing
