/*
 * Tests the table of web UI files that an embed tool compiles in from a directory tree. Find looks
 * a file up by its path, All lists every entry, IsDir answers for directory paths, and
 * MediaTypeFor picks a content type from the path. The last test runs the tool itself on a missing
 * tree.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::webui {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;

// Each regular file under the fixture tree must be found under its relative path with forward
// slashes and have identical bytes; the equal count shows that the table holds no extra entries.
TEST(WebuiEmbed, EveryFileComesThroughByteForByte) {
  const fs::path root = test::build::kWebuiFixture;
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++count;
    std::string rel = fs::relative(entry.path(), root).generic_string();
    const Asset* a = Find(rel);
    ASSERT_NE(a, nullptr) << rel;
    EXPECT_EQ(a->path, rel);
    EXPECT_EQ(a->data, ReadFile(entry.path())) << rel;
  }
  EXPECT_EQ(All().size(), count);
  auto bin = Find("assets/nested/all-bytes.bin");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->data.size(), 266u);
}

TEST(WebuiEmbed, LookupByPath) {
  // One leading slash is accepted but two are not, and directories and the empty path are not
  // files.
  EXPECT_NE(Find("/index.html"), nullptr);
  EXPECT_EQ(Find("index.htm"), nullptr);
  EXPECT_EQ(Find("assets"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
  EXPECT_EQ(Find("//index.html"), nullptr);
  EXPECT_EQ(Find("missing.js"), nullptr);

  auto all = All();
  // All is sorted strictly ascending by path, which also rules out duplicate paths.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].path, all[i].path);
}

// The root in any of the forms "", "." or "/" counts as a directory, as does a path prefix with or
// without slashes around it. "asset" is false although it begins "assets", so only whole path
// segments match.
TEST(WebuiEmbed, Directories) {
  struct Case {
    const char* path;
    bool dir;
  } cases[] = {
      {"", true},       {".", true},           {"/", true},
      {"assets", true}, {"/assets/", true},    {"assets/nested", true},
      {"asset", false}, {"index.html", false}, {"assets/app-1a2b.js", false},
      {"nope", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDir(c.path), c.dir) << c.path;
}

// The type follows the extension without regard to case (".MJS"), and an unknown or missing
// extension gives application/octet-stream. "assets.d/file" shows that a dot in a directory name
// is not taken as an extension. Table entries carry the same type in media_type.
TEST(WebuiEmbed, MediaTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"assets/x.MJS", "text/javascript; charset=utf-8"},
      {"assets/index-abc.css", "text/css; charset=utf-8"},
      {"favicon.png", "image/png"},
      {"assets/logo.svg", "image/svg+xml"},
      {"assets/geist-vietnamese-wght-normal.woff2", "font/woff2"},
      {"assets/data.json", "application/json"},
      {"assets/noext", "application/octet-stream"},
      {"assets.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaTypeFor(c.path), c.type) << c.path;
  ASSERT_NE(Find("favicon.png"), nullptr);
  EXPECT_EQ(Find("favicon.png")->media_type, "image/png");
  EXPECT_EQ(Find("assets/app-1a2b.js")->media_type, "text/javascript; charset=utf-8");
}

// A missing input tree is not an error: the tool exits 0 and writes source whose table is empty.
// The paths are quoted for the shell so that spaces in the temp directory do not split them.
TEST(WebuiEmbed, MissingTreeGivesEmptyTable) {
  test::TempDir dir("webui");
  fs::path out = dir / "out.cpp";
  std::string cmd = std::string("\"") + test::build::kWebuiEmbedTool + "\" \"" + (dir / "no-such-dist").string() +
                    "\" \"" + out.string() + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = ReadFile(out);
  EXPECT_NE(text.find("return {};"), std::string::npos);
  auto before = fs::last_write_time(out);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(fs::last_write_time(out), before);  // unchanged output is not rewritten
}

}  // namespace
}  // namespace parlox::webui
