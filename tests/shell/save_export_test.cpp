/*
 * Tests SaveExport, which is given an exporter and a save dialog: the export is rendered first,
 * its offered name and the format's filter go to the dialog, and the path the user picks, given
 * the format's extension when it lacks one, receives the body. FixedExport supplies a fixed body
 * without a meeting store, while the last test renders real meetings through exporter::Export. The
 * tests check the path returned, the file's contents and mode, and what the dialog was offered.
 * They also check that cancels and failures leave existing files as they were.
 */
#include "shell/save_export.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/time.h"
#include "export/export.h"
#include "meeting/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::shell {
namespace {

// Builds an exporter that ignores the language argument and answers every id with the same body,
// except "missing", which fails as an unknown meeting would.
Exporter FixedExport(std::string body) {
  return [body](std::string_view id, std::string_view format, std::string_view) -> base::Result<exporter::ExportFile> {
    if (id == "missing") return base::Fail(base::Errorf("meeting not found"));
    return exporter::ExportFile{body, "text/plain", fmt::format("Họp.{}", format), fmt::format("Hop.{}", format)};
  };
}

// Each case pairs a picked name with the file expected on disk: a matching extension is kept
// whatever its case ("notes.MD", "report.Docx"), a different one gets the format's appended
// ("notes.txt" becomes "notes.txt.md"), and "sub/../" is resolved away in the returned path.
TEST(SaveExport, ChosenNamesGetTheFormatsExtension) {
  test::TempDir dir("save-export");
  struct Case {
    const char* format;
    const char* chosen;
    const char* written;
  } cases[] = {
      {"md", "notes.MD", "notes.MD"},
      {"md", "notes.txt", "notes.txt.md"},
      {"md", "notes", "notes.md"},
      {"txt", "a.b/notes", "a.b/notes.txt"},  // a dot in a directory is no extension
      {"docx", "sub/../report.Docx", "report.Docx"},
  };
  // The parent directories must exist beforehand, since SaveExport does not create them (the
  // "none" case in the next test fails instead).
  std::filesystem::create_directories(dir / "a.b");
  std::filesystem::create_directories(dir / "sub");
  for (const auto& c : cases) {
    SaveDialogOptions seen;
    auto dialog = [&](const SaveDialogOptions& o) -> base::Result<std::string> {
      seen = o;
      return (dir / c.chosen).string();
    };
    auto got = SaveExport(FixedExport("body"), dialog, "ab", c.format, "en");
    ASSERT_TRUE(got) << c.chosen << ": " << got.error().Message();
    EXPECT_EQ(*got, (dir / c.written).string()) << c.chosen;
    EXPECT_EQ(test::ReadFile(dir / c.written), "body") << c.chosen;
    EXPECT_EQ(seen.default_name, std::string("Họp.") + c.format);
    EXPECT_EQ(seen.filter_pattern, std::string("*.") + c.format);
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.written).c_str(), &st), 0);
    // The saved file is expected to be readable by everyone and writable only by its owner,
    // whatever mode the write used internally.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.chosen;
  }
  EXPECT_EQ(FilterNameOf("txt"), "Text");
  EXPECT_EQ(FilterNameOf("docx"), "Word document");
  // A format without a known filter name yields an empty string.
  EXPECT_EQ(FilterNameOf("pdf"), "");
}

TEST(SaveExport, CancelErrorsAndFailedWritesLeaveFilesAlone) {
  test::TempDir dir("save-export");
  test::WriteFile(dir / "old.md", "old");
  int dialogs = 0;
  // Makes a dialog that counts its openings and always gives the same answer, so one helper can
  // stand for a cancel, a chosen path or a dialog error.
  auto answer = [&](base::Result<std::string> a) {
    return [&dialogs, a](const SaveDialogOptions&) {
      ++dialogs;
      return a;
    };
  };
  // Cancelled: an empty answer, nothing written.
  auto cancelled = SaveExport(FixedExport("new"), answer(std::string()), "ab", "md", "en");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  // The export's own error comes back before any dialog opens.
  auto missing = SaveExport(FixedExport("new"), answer((dir / "old.md").string()), "missing", "md", "en");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "meeting not found");
  // The count of one comes from the cancelled call; the "missing" export failed before its dialog
  // was opened.
  EXPECT_EQ(dialogs, 1);
  // A dialog error is returned.
  auto failed = SaveExport(FixedExport("new"), answer(base::Fail(base::Errorf("no portal"))), "ab", "md", "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no portal");
  // A directory that does not exist: an error naming the path.
  auto nowhere = SaveExport(FixedExport("new"), answer((dir / "none" / "x.md").string()), "ab", "md", "en");
  ASSERT_FALSE(nowhere);
  // The failure names the path that could not be written, so the user can see which folder is
  // wrong.
  EXPECT_NE(nowhere.error().Message().find("none/x.md"), std::string::npos) << nowhere.error().Message();
  EXPECT_EQ(test::ReadFile(dir / "old.md"), "old");
  // Over an existing file: replaced whole.
  auto over = SaveExport(FixedExport("new"), answer((dir / "old.md").string()), "ab", "md", "en");
  ASSERT_TRUE(over);
  EXPECT_EQ(test::ReadFile(dir / "old.md"), "new");
  // Only old.md remains: the failed write created no "none" folder, and replacing old.md left no
  // other file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// The name offered for a meeting can be saved as it is, in every format,
// also for long titles and titles whose letters take several bytes each,
// whose names come close to the 255 bytes a directory takes.
TEST(SaveExport, TheNameOfferedForALongTitleIsSavedAsOffered) {
  test::TempDir dir("save-export");
  // A real store is used, so the offered name comes from exporter::Export for a real meeting title
  // rather than from FixedExport.
  auto store = meeting::NewStore((dir / "meetings").string());
  ASSERT_TRUE(store) << store.error().Message();
  const tools::Surface surface = tools::New(*store);
  std::filesystem::create_directories(dir / "out");
  // Repeating the phrase until it passes 300 bytes gives a title whose letters mostly take two or
  // three bytes each, and the emoji title adds four-byte characters.
  std::string vietnamese;
  while (vietnamese.size() < 300) vietnamese += "Kế hoạch phát triển sản phẩm ";
  std::string emoji;
  while (emoji.size() < 300) emoji += "Ra mắt \xF0\x9F\x9A\x80 sản phẩm \xF0\x9F\x8E\x89 ";
  struct Case {
    const char* name;
    std::string title;
  } cases[] = {
      {"220 ASCII letters", std::string(220, 'q')},
      {"300 ASCII letters", std::string(300, 'r')},
      {"Vietnamese", vietnamese},
      {"Vietnamese with emoji", emoji},
  };
  for (const auto& c : cases) {
    auto m = (*store)->Start(c.title, base::Time::NowUTC(), {});
    ASSERT_TRUE(m) << m.error().Message();
    for (const char* format : {"txt", "md", "docx"}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, format));
      std::string offered;
      auto dialog = [&](const SaveDialogOptions& o) -> base::Result<std::string> {
        offered = o.default_name;
        // The dialog accepts the offered name unchanged, so the test shows that this exact name
        // can be written in a directory.
        return (dir / "out" / o.default_name).string();
      };
      auto render = [&](std::string_view id, std::string_view f, std::string_view l) {
        return exporter::Export(surface, id, f, l);
      };
      auto got = SaveExport(render, dialog, m->id, format, "en");
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, (dir / "out" / offered).string());
      // Every title here is at least 220 bytes, so the offered name must keep at least 230 bytes
      // of it rather than being cut down to something short.
      EXPECT_GE(offered.size(), 230u) << offered;
      EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / offered));
    }
  }
  // Four titles times three formats give 12 files, so no two names collide and no extra file is
  // left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 12) << "nothing else is left";
}

}  // namespace
}  // namespace parlox::shell
