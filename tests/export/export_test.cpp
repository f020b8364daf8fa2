/*
 * Tests Export and ContentDisposition against meetings built in a SampleLibrary store. Export
 * takes the library's surface, a meeting id, a format and a language, and it returns the body, the
 * media type and two file names, or an error. The format is checked first, store errors pass
 * through, and damaged transcript lines or analysis are skipped rather than failing the export.
 * Text and Markdown bodies are compared with golden files under kTestData.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "export/build.h"
#include "export/export.h"
#include "meeting/store.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/sample_meeting.h"

namespace parlox::exporter {
namespace {

using test::SampleLibrary;
using test::SampleUtterance;
using test::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kTestData = test::build::kExportTestdata;

TEST(ExportGolden, TextAndMarkdownInBothWordings) {
  SampleLibrary lib;
  const std::string id = lib.AddRichMeeting();
  const std::pair<const char*, const char*> cases[] = {{"txt", "en"}, {"txt", "vi"}, {"md", "en"}, {"md", "vi"}};
  for (auto [format, lang] : cases) {
    auto f = Export(*lib.surface, id, format, lang);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_TRUE(test::MatchesGolden(kTestData / (std::string("meeting.") + lang + "." + format), f->body));
    // The name lowercases the title, joins its words with hyphens and appends the meeting date.
    // The ASCII variant also strips diacritics, turning đ into d.
    EXPECT_EQ(f->filename, std::string("họp-kế-hoạch-quý-3-đà-nẵng-2026-03-05.") + format);
    EXPECT_EQ(f->ascii_filename, std::string("hop-ke-hoach-quy-3-da-nang-2026-03-05.") + format);
  }
}

TEST(Export, FormatsAndMediaTypes) {
  SampleLibrary lib;
  const std::string id = lib.AddRichMeeting();
  const std::pair<const char*, std::string_view> cases[] = {
      {"md", "text/markdown; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (auto [format, type] : cases) {
    auto f = Export(*lib.surface, id, format, "en");
    ASSERT_TRUE(f.has_value()) << format;
    EXPECT_EQ(f->content_type, type);
    EXPECT_TRUE(f->filename.ends_with(std::string(".") + format));
  }
  auto docx = Export(*lib.surface, id, "docx", "vi");
  ASSERT_TRUE(docx.has_value());
  EXPECT_TRUE(docx->body.starts_with("PK\x03\x04"));
}

TEST(Export, FormatCheckedFirstAndExactly) {
  SampleLibrary lib;
  const std::string id = lib.AddRichMeeting();
  // Format matching is exact and case sensitive: empty, TXT, Md, a trailing space and near names
  // all fail with the same message.
  for (std::string_view bad : {"", "TXT", "Md", "pdf", "docx ", "doc"}) {
    auto f = Export(*lib.surface, id, bad, "en");
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_TRUE(base::IsError(f.error(), kErrFormat));
    EXPECT_EQ(f.error().Message(), R"(format must be "txt", "md" or "docx")");
  }
  // Before anything is read: a missing meeting still gives the format error.
  auto f = Export(*lib.surface, "0123456789abcdef", "rtf", "en");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(base::IsError(f.error(), kErrFormat));
}

// Store errors keep their kind, and parse failures carry the meeting id in their message.
TEST(Export, StoreErrorsComeBackUnchanged) {
  SampleLibrary lib;
  auto missing = Export(*lib.surface, "0123456789abcdef", "txt", "en");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsError(missing.error(), meeting::kErrNotFound));

  const std::string id = lib.AddRichMeeting(/*refined=*/false);
  WriteFile(std::filesystem::path(lib.store->Dir(id)) / "meeting.md", "---\ntitle: [unclosed\n---\n");
  auto bad = Export(*lib.surface, id, "md", "en");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("parse meeting " + id + ": "));
}

// A damaged transcript line (torn by a crash, edited by hand) is left out and
// every other line exported; a refined transcript that cannot be read gives
// way to the live one.
TEST(Export, DamagedTranscriptLinesAreLeftOut) {
  // Builds one transcript JSON line; the doubled braces are fmt's escape for literal braces.
  auto line = [](int64_t seq, std::string_view text) {
    return fmt::format("{{\"seq\":{},\"at\":\"2026-03-05T14:07:09Z\",\"text\":\"{}\"}}\n", seq, text);
  };
  // A line cut inside the timestamp. Its newline keeps it a line of its own, so only this line
  // should be lost.
  const std::string torn = "{\"seq\":2,\"at\":\"2026-03-0\n";
  struct Case {
    std::string name;
    std::string live;
    std::string refined;  // empty: none
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"a torn live line", line(1, "dòng đầu") + torn + line(3, "dòng cuối"), "", {"dòng đầu", "dòng cuối"}},
      {"a torn refined line",
       line(1, "trực tiếp"),
       line(1, "đã tinh chỉnh") + torn + line(3, "cuối cùng"),
       {"đã tinh chỉnh", "cuối cùng"}},
      {"a refined transcript that cannot be read",
       line(1, "dòng đầu") + line(3, "dòng cuối"),
       line(1, "x") + line(2, std::string(5 << 20, 'x')),
       {"dòng đầu", "dòng cuối"}},
  };
  SampleLibrary lib;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda limits ASSERT_TRUE to this case, so a failure moves on to the next case;
    // SCOPED_TRACE names the case.
    [&] {
      const std::string id = lib.AddRichMeeting(/*refined=*/false, /*live=*/false);
      const std::filesystem::path dir = lib.store->Dir(id);
      WriteFile(dir / "utterances.jsonl", c.live);
      if (!c.refined.empty()) WriteFile(dir / "utterances.v2.jsonl", c.refined);
      for (const std::string format : {"txt", "md", "docx"}) {
        auto f = Export(*lib.surface, id, format, "en");
        ASSERT_TRUE(f.has_value()) << format << ": " << f.error().Message();
        // The docx body is a compressed ZIP, so it only has to be produced.
        if (format == "docx") continue;
        for (const auto& text : c.shown) EXPECT_THAT(f->body, HasSubstr(text)) << format;
      }
    }();
  }
}

TEST(Export, RefinedLinesElseLiveLines) {
  SampleLibrary lib;
  // The two flags ask for both a refined and a live transcript; only the refined text then
  // appears.
  const std::string refined = lib.AddRichMeeting(true, true);
  auto a = Export(*lib.surface, refined, "txt", "en");
  ASSERT_TRUE(a.has_value());
  EXPECT_THAT(a->body, HasSubstr("Chào mọi người"));
  EXPECT_THAT(a->body, Not(HasSubstr("bản ghi trực tiếp")));

  const std::string live = lib.AddRichMeeting(false, true);
  auto b = Export(*lib.surface, live, "txt", "en");
  ASSERT_TRUE(b.has_value());
  // In English the live lines fall under the labels Me and Others, each followed by bracketed
  // offsets.
  EXPECT_THAT(b->body,
              HasSubstr("Me\n\n[00:00] bản ghi trực tiếp thứ nhất\n\nOthers\n\n[00:08] bản ghi trực tiếp thứ hai\n"));

  // An empty refined transcript counts as none.
  ASSERT_TRUE(lib.store->WriteBatchTranscript(live, {}).has_value());
  auto c = Export(*lib.surface, live, "txt", "en");
  ASSERT_TRUE(c.has_value());
  EXPECT_THAT(c->body, HasSubstr("bản ghi trực tiếp thứ hai"));
}

TEST(Export, StillRecordingMeetingExports) {
  SampleLibrary lib;
  auto m = lib.store->Start("Đang ghi", base::Time::FromCivil(2026, 1, 2, 9, 5, 0, 0, 0), {});
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(lib.store->Append(m->id, SampleUtterance(0, "", "xin chào", "", "mic")).has_value());
  auto f = Export(*lib.surface, m->id, "txt", "vi");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // Underlines count code points, not bytes: Đang ghi is 8 characters (9 bytes) and gets 8 '=',
  // and Bản chép lời is 12 characters and gets 12 '-'. The mic line is labelled Tôi.
  EXPECT_EQ(f->body,
            "Đang ghi\n========\n\n02/01/2026 09:05\n\nBản chép lời\n------------\n\nTôi\n\n[00:00] xin chào\n");
}

TEST(Export, UnusableAnalysisIsIgnored) {
  SampleLibrary lib;
  const std::string id = lib.AddRichMeeting(true, true, false);
  // The empty case writes nothing. The others are not JSON or have the wrong types, and each
  // leaves the export without a Participants section and with the default Speaker 1 label.
  for (std::string_view analysis : {"", "not json", R"({"people": "nope"})", R"({"people": [{"name": 5}]})"}) {
    if (!analysis.empty()) {
      ASSERT_TRUE(lib.store->WriteAnalysis(id, analysis).has_value());
    }
    auto f = Export(*lib.surface, id, "txt", "en");
    ASSERT_TRUE(f.has_value()) << analysis;
    EXPECT_THAT(f->body, Not(HasSubstr("Participants"))) << analysis;
    EXPECT_THAT(f->body, HasSubstr("\nSpeaker 1\n")) << analysis;
  }
}

TEST(Export, SelfNameLabelsTheUser) {
  SampleLibrary lib;
  // With a self name set, the user's own lines carry that name instead of the language's label.
  lib.surface->SetSelf([] { return meeting::Self{.name = "Quang"}; });
  const std::string id = lib.AddRichMeeting();
  auto f = Export(*lib.surface, id, "txt", "vi");
  ASSERT_TRUE(f.has_value());
  EXPECT_THAT(f->body, HasSubstr("\nQuang\n\n[00:57] Tôi sẽ gửi báo giá.\n"));
}

TEST(ContentDisposition, BothNames) {
  ExportFile f;
  f.filename = "họp-đà-nẵng-2026-03-05.docx";
  f.ascii_filename = "hop-da-nang-2026-03-05.docx";
  // The quoted name is the ASCII one. The UTF-8 name is percent-encoded byte by byte, so đ becomes
  // %C4%91.
  EXPECT_EQ(ContentDisposition(f),
            "attachment; filename=\"hop-da-nang-2026-03-05.docx\"; "
            "filename*=UTF-8''h%E1%BB%8Dp-%C4%91%C3%A0-n%E1%BA%B5ng-2026-03-05.docx");
}

}  // namespace
}  // namespace parlox::exporter
