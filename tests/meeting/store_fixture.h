// What the store's tests share: a store over a fresh root, and ways to write
// a meeting's files as another program would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::meeting {

namespace fs = std::filesystem;
using test::ReadFile;

inline void WriteBytes(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Replaces from by to in the file, keeping its size (when the two are as long)
// and its modification time: an edit only the file's bytes and change time show.
inline void EditKeepingTime(const fs::path& p, std::string_view from, std::string_view to) {
  std::string text = ReadFile(p);
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  text.replace(at, from.size(), to);
  const auto before = fs::last_write_time(p);
  WriteBytes(p, text);
  fs::last_write_time(p, before);
}

inline void AppendBytes(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << data;
}

inline base::Time T(int64_t y, int mo, int d, int h, int mi, int s, int64_t ns = 0, int32_t off = 0) {
  return base::Time::FromCivil(y, mo, d, h, mi, s, ns, off);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "home" / "meetings";
    auto s = NewStore(root_.string());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override { store_.reset(); }

  Meeting StartMeeting(std::string title = "Weekly sync", StartOptions opts = {}) {
    auto m = store_->Start(title, base::Time::NowUTC(), opts);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m.value_or(Meeting{});
  }

  // A meeting directory with a hand-written meeting.md.
  void PutDoc(const std::string& id, std::string_view text) {
    fs::create_directories(root_ / id);
    WriteBytes(root_ / id / "meeting.md", text);
  }

  test::TempDir tmp_{"store"};
  fs::path root_;
  std::shared_ptr<Store> store_;
};

// Every file below dir with its bytes, by path below dir.
inline std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return out;
}

// Gives every folder below dir (and dir) back to its owner in full.
inline void OpenUp(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
  }
}

// The names in dir.
inline std::set<std::string> NamesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

inline std::string Line(int64_t seq, std::string text = "x") {
  return fmt::format("{{\"seq\":{},\"at\":\"2024-01-01T00:00:00Z\",\"text\":\"{}\"}}\n", seq, text);
}

inline std::vector<int64_t> Seqs(const TranscriptPage& p) {
  std::vector<int64_t> out;
  for (const auto& u : p.lines) out.push_back(u.seq);
  return out;
}

}  // namespace parlox::meeting
