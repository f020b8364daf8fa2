// Driving a live engine from a test: the caller's side of a stream, and the
// lines it should give.
#pragma once

#include <gtest/gtest.h>

#include <string>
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

// A transcript line a stream should give.
struct Line {
  std::string text;
  std::string speaker;
  Duration start{0}, end{0};
};

// The results are these lines in this order, each final and untranslated.
inline void ExpectLines(const std::vector<Result>& got, const std::vector<Line>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].speaker, want[i].speaker);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].end, want[i].end);
    EXPECT_TRUE(got[i].final);
    EXPECT_EQ(got[i].translated, "");
  }
}

}  // namespace parlox::stt::testing
