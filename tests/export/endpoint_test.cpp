// The download endpoint GET /api/meetings/{id}/export through the local API
// service's in-process call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/unicode.h"
#include "export/export.h"
#include "httpd/http.h"
#include "server/server.h"
#include "support/files.h"
#include "support/sample_meeting.h"

namespace parlox::exporter {
namespace {

using test::SampleLibrary;
using test::WriteFile;
using ::testing::HasSubstr;

// Each test gets a fresh sample library with one rich meeting and a server over its surface. Get
// calls the server's handler in process, with no socket.
class Endpoint : public ::testing::Test {
 protected:
  SampleLibrary lib_;
  std::shared_ptr<server::Server> srv_;
  std::string id_;

  void SetUp() override {
    id_ = lib_.AddRichMeeting();
    srv_ = server::Server::New(*lib_.surface, std::nullopt, "test");
  }
  // The check lets TearDown run after a SetUp that stopped before srv_ was set.
  void TearDown() override {
    if (srv_) srv_->Shutdown();
  }
  httpd::Response Get(const std::string& target) { return httpd::Call(srv_->AsHandler(), "GET", target); }
};

TEST_F(Endpoint, ThreeFormatsWithTypesAndFileNames) {
  const std::tuple<std::string, std::string> cases[] = {
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const auto& [format, type] : cases) {
    auto r = Get("/api/meetings/" + id_ + "/export?format=" + format + "&lang=vi");
    ASSERT_EQ(r.status, 200) << format << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), type);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    // The header carries the ASCII-folded name in quotes, then the UTF-8 name percent-encoded
    // after filename*=UTF-8''. Both names end with the meeting date and the format.
    EXPECT_EQ(r.headers.Get("Content-Disposition"),
              "attachment; filename=\"hop-ke-hoach-quy-3-da-nang-2026-03-05." + format +
                  "\"; filename*=UTF-8''h%E1%BB%8Dp-k%E1%BA%BF-ho%E1%BA%A1ch-qu%C3%BD-3-%C4%91%C3%A0-n%E1%BA%B5ng-"
                  "2026-03-05." +
                  format);
    auto direct = Export(*lib_.surface, id_, format, "vi");
    ASSERT_TRUE(direct.has_value());
    // Text bodies must match Export byte for byte. The docx body is only checked for the ZIP local
    // header signature below.
    if (format != "docx") {
      EXPECT_EQ(r.body, direct->body) << format;
    }
  }
  auto docx = Get("/api/meetings/" + id_ + "/export?format=docx&lang=en");
  EXPECT_TRUE(docx.body.starts_with("PK\x03\x04"));
  EXPECT_THAT(Get("/api/meetings/" + id_ + "/export?format=txt&lang=vi").body, HasSubstr("\nBản chép lời\n"));
  // Language matching is exact: VI and an absent lang both fall back to the English labels.
  EXPECT_THAT(Get("/api/meetings/" + id_ + "/export?format=txt&lang=VI").body, HasSubstr("\nTranscript\n"));
  EXPECT_THAT(Get("/api/meetings/" + id_ + "/export?format=txt").body, HasSubstr("\nTranscript\n"));
}

TEST_F(Endpoint, BadFormatAndMissingMeeting) {
  // Each query fails on format: none, empty, upper case, unsupported, absent, and docx with an
  // encoded trailing space. The error is JSON and no download header is set.
  for (std::string q : {"", "?format=", "?format=TXT", "?format=pdf&lang=vi", "?lang=vi", "?format=docx%20"}) {
    auto r = Get("/api/meetings/" + id_ + "/export" + q);
    EXPECT_EQ(r.status, 400) << q;
    auto j = base::ParseJSON(r.body);
    ASSERT_TRUE(j.has_value()) << r.body;
    EXPECT_EQ(*j, (base::JSON{{"error", R"(format must be "txt", "md" or "docx")"}})) << q;
    EXPECT_EQ(r.headers.Get("Content-Disposition"), "");
  }
  // A well-formed id with no stored meeting gets 404, with a machine code besides the message.
  auto missing = Get("/api/meetings/0123456789abcdef/export?format=md");
  EXPECT_EQ(missing.status, 404);
  auto j = base::ParseJSON(missing.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(base::JSONString(*j, "code"), "meeting_not_found");
  EXPECT_EQ(base::JSONString(*j, "error"), "meeting not found");
}

// A damaged transcript line is left out of the download; a damaged
// document is a server error that says which meeting.
// A long title gives names a file system takes, in the download's header and
// in the name the desktop's save dialog suggests: at most 255 bytes of UTF-8
// each, the date and extension kept.
TEST_F(Endpoint, LongTitlesGiveNamesAFileSystemTakes) {
  std::string title;
  // 2000 repeats of a 39-byte phrase give a title of 78,000 bytes, far past 255.
  for (int i = 0; i < 2000; ++i) title += "Họp kế hoạch quý ba Đà Nẵng ";
  ASSERT_TRUE(lib_.store->UpdateDoc(id_, [&](meeting::Meeting& m) {
    m.title = title;
    return base::Ok();
  }));
  auto r = Get("/api/meetings/" + id_ + "/export?format=docx");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string disposition = r.headers.Get("Content-Disposition");
  const std::string plain_key = "attachment; filename=\"", star_key = "\"; filename*=UTF-8''";
  ASSERT_TRUE(disposition.starts_with(plain_key)) << disposition.substr(0, 200);
  const size_t star = disposition.find(star_key);
  ASSERT_NE(star, std::string::npos);
  // The plain name lies between the opening quote and the quote before filename*. The starred part
  // is percent-decoded so it can be compared with the name srv_->Export gives the desktop.
  const std::string plain = disposition.substr(plain_key.size(), star - plain_key.size());
  const auto decoded = httpd::PercentDecode(disposition.substr(star + star_key.size()));
  ASSERT_TRUE(decoded.has_value());
  auto desktop = srv_->Export(id_, "docx", "vi");
  ASSERT_TRUE(desktop.has_value());
  // All three names stay within 255 bytes, keep the date and extension tail and remain valid
  // UTF-8, so shortening never splits a multi-byte character.
  for (const std::string& name : {plain, *decoded, desktop->filename}) {
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(name.ends_with("-2026-03-05.docx")) << name;
    EXPECT_TRUE(base::ValidUTF8(name)) << name;
  }
  EXPECT_TRUE(plain.starts_with("hop-ke-hoach-quy-ba-da-nang-hop-")) << plain;
  EXPECT_TRUE(decoded->starts_with("họp-kế-hoạch-quý-ba-đà-nẵng-họp-")) << *decoded;
  EXPECT_EQ(desktop->filename, *decoded);
}

TEST_F(Endpoint, DamagedFiles) {
  const std::filesystem::path dir = lib_.store->Dir(id_);
  // The first line is not JSON; the valid second line still reaches the download.
  WriteFile(dir / "utterances.v2.jsonl", "{broken\n{\"seq\":2,\"at\":\"2026-03-05T14:07:09Z\",\"text\":\"vẫn còn\"}\n");
  auto r = Get("/api/meetings/" + id_ + "/export?format=txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("vẫn còn"));

  // Replacing meeting.md with a file that lacks front matter turns the same request into a 500
  // whose body names the meeting id.
  WriteFile(dir / "meeting.md", "no front matter\n");
  r = Get("/api/meetings/" + id_ + "/export?format=txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("parse meeting " + id_ + ": missing frontmatter"));
}

}  // namespace
}  // namespace parlox::exporter
