// Replays the guest-parser corpus and a stream of generated pastes through
// the fuzz target (which aborts on a broken invariant).
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include "support/build_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(GuestsFuzzReplay, Corpus) {
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(parlox::test::build::kGuestsCorpus)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(Feed(ss.str()), 0);
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(GuestsFuzzReplay, GeneratedPastes) {
  // clang-format off
  const std::vector<std::string> pieces = {
      "Nguyễn Văn An",  "Trần Thị Bình", "Lê Hoàng", "an.nguyen@fpt.com.vn", "binh@vnpt.vn", "info@x.vn",
      "<",              ">",             "\"",       "mailto:",              "(chủ trì)",    "[Organizer]",
      "không bắt buộc", "người tổ chức", "Yes",      ",",                    ";",            "\n",
      "\r\n",           " ",             "\t",       "—",                    "•",            "@",
      "ơ",              "\xff",          "\xe1\xbb", "x@y.z",                "a+b@c.de",     "Speaker 1"};
  // clang-format on
  std::mt19937 rng(20260101);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      if (rng() % 10 == 0) {
        text.push_back(static_cast<char>(rng() % 256));
      } else {
        text += pieces[rng() % pieces.size()];
      }
    }
    ASSERT_EQ(Feed(text), 0) << text;
  }
  // Large pastes: many guests and one very long name.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "Khách " + std::to_string(i) + " <k" + std::to_string(i) + "@x.vn>, ";
  EXPECT_EQ(Feed(many), 0);
  std::string long_name(100000, 'a');
  EXPECT_EQ(Feed(long_name), 0);
  EXPECT_EQ(Feed(std::string(50000, '(') + "chủ trì" + std::string(50000, ' ')), 0);
}

}  // namespace
