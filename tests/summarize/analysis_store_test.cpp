/*
 * Tests that an analysis is written to and read from a meeting store. The fixture makes a store in
 * a temporary directory and starts one meeting. Each test then writes or loads that meeting's
 * analysis.json through WriteAnalysis and LoadAnalysis. The tests check four things: the bytes on
 * disk equal EncodeAnalysis output with mode 0600; a load gives back an equal Analysis; the
 * store's error codes still match after LoadAnalysis; and stored bytes that cannot be decoded give
 * a "read analysis.json: " error.
 */
#include "summarize/analysis_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "meeting/store.h"
#include "support/temp_dir.h"

namespace parlox::summarize {
namespace {

// A fatal assertion in SetUp stops the test body from running, so every test can rely on store_
// and id_ being set.
class AnalysisStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = meeting::NewStore((dir_ / "meetings").string());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
    // The meeting must exist before any analysis call, because the tests use its id as the
    // known-good meeting.
    auto m = store_->Start("Weekly", base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    id_ = m->id;
  }

  // Building the path here lets the tests read the file directly, bypassing LoadAnalysis, and
  // compare it with the encoder's output.
  std::string File() const { return store_->Dir(id_) + "/analysis.json"; }

  // Members are built in declaration order, so the temporary directory exists before SetUp builds
  // the store and is destroyed after store_.
  test::TempDir dir_{"analysis"};
  std::shared_ptr<meeting::Store> store_;
  std::string id_;
};

TEST_F(AnalysisStore, WritesTheEncodedBytesAndReadsThemBack) {
  Analysis a;
  a.version = 1;
  a.summary = "<ok>";
  a.topics = {Topic{"t1", "T", "topic:t", {{1}}}};
  ASSERT_TRUE(WriteAnalysis(*store_, id_, a).has_value());
  std::ifstream f(File(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), EncodeAnalysis(a));
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  // The 0777 mask keeps only the permission bits, so only owner read and write may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadAnalysis(*store_, id_);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, a);
}

TEST_F(AnalysisStore, StoreErrorsStayRecognisable) {
  auto none = LoadAnalysis(*store_, id_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::IsError(none.error(), meeting::kErrNoAnalysis));
  // This id was never returned by Start, so the store reports the meeting as not found rather than
  // as lacking an analysis.
  auto missing = LoadAnalysis(*store_, "0123456789abcdef");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsError(missing.error(), meeting::kErrNotFound));
  EXPECT_FALSE(WriteAnalysis(*store_, "0123456789abcdef", Analysis{}).has_value());
}

TEST_F(AnalysisStore, UnreadableBytesAreReportedAndLeftAlone) {
  // The store's own WriteAnalysis takes raw bytes, so JSON the encoder would never produce still
  // reaches the decoder.
  ASSERT_TRUE(store_->WriteAnalysis(id_, "{\"summary\": 5}\n").has_value());
  auto r = LoadAnalysis(*store_, id_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("read analysis.json: ")) << r.error().Message();
  ASSERT_TRUE(store_->WriteAnalysis(id_, "not json").has_value());
  r = LoadAnalysis(*store_, id_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("read analysis.json: ")) << r.error().Message();
}

}  // namespace
}  // namespace parlox::summarize
