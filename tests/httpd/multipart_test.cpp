// Multipart bodies read part by part, in pieces of any size.
#include <gtest/gtest.h>

#include "httpd/http.h"
#include "httpd/multipart.h"

namespace parlox::httpd {
namespace {

Request MultipartRequest(std::string content_type, std::string body, size_t chunk) {
  Request r;
  r.method = "POST";
  r.target = "/api/meetings/import";
  r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::make_shared<StringBody>(std::move(body), chunk);
  return r;
}

// Drains a part through a 5-byte buffer so each part's data takes several reads; it stops at a
// read of 0 or at an error, and an error also fails the test.
std::string ReadPartData(Part& p) {
  std::string out;
  char buf[5];
  for (;;) {
    auto n = p.Body()->Read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Holds lines that begin like a delimiter ("--notquite", "--XYZ-but-longer", "--XY"); the tests
// expect all of it back as data, so only a whole delimiter may end the part.
const std::string kFileData = "RIFF\r\n--notquite\r\n-\r\n--XYZ-but-longer? no: \r\n--XY binary\x00\x01 end";

// The second part's filename is a Windows path, and the preamble and epilogue sit outside the
// delimiters; the tests expect neither of them to show up as a part.
std::string TwoParts(const std::string& boundary) {
  return "preamble to ignore\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nMy meeting\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\rec\\\\talk.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n" +
         kFileData + "\r\n--" + boundary + "--\r\nepilogue";
}

TEST(Multipart, ReadsPartsInAnyPieceSize) {
  // With 1, every delimiter is split across reads; with SIZE_MAX, the whole body comes in one
  // piece.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{17}, SIZE_MAX}) {
    Request r = MultipartRequest("multipart/form-data; boundary=\"XYZ\"", TwoParts("XYZ"), chunk);
    auto mr = MultipartReader::ForRequest(r);
    ASSERT_TRUE(mr.has_value());
    auto p1 = (*mr)->NextPart();
    ASSERT_TRUE(p1.has_value() && p1->has_value()) << chunk;
    EXPECT_EQ((*p1)->name, "title");
    EXPECT_EQ((*p1)->filename, "");
    EXPECT_EQ(ReadPartData(**p1), "My meeting") << chunk;
    auto p2 = (*mr)->NextPart();
    ASSERT_TRUE(p2.has_value() && p2->has_value()) << chunk;
    EXPECT_EQ((*p2)->name, "file");
    // Only the last segment of the Windows path is kept.
    EXPECT_EQ((*p2)->filename, "talk.wav");
    EXPECT_EQ((*p2)->content_type, "audio/wav");
    EXPECT_EQ(ReadPartData(**p2), kFileData) << chunk;
    // After the closing delimiter, NextPart succeeds but holds no part.
    auto end = (*mr)->NextPart();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(Multipart, SkipsUnreadParts) {
  Request r = MultipartRequest("multipart/form-data; boundary=XYZ", TwoParts("XYZ"), 4);
  auto mr = MultipartReader::ForRequest(r);
  ASSERT_TRUE(mr.has_value());
  auto p1 = (*mr)->NextPart();
  // p1's data is left unread before p2 is asked for.
  ASSERT_TRUE(p1 && *p1);
  auto p2 = (*mr)->NextPart();
  ASSERT_TRUE(p2 && *p2);
  EXPECT_EQ((*p2)->name, "file");
  // The earlier part's reader reads nothing more once a later part was asked for.
  char c;
  EXPECT_EQ(*(*p1)->Body()->Read(&c, 1), 0u);
  EXPECT_EQ(ReadPartData(**p2), kFileData);
}

TEST(Multipart, RefusesWhatIsNotMultipart) {
  // Cases: a type that is not multipart, one with no boundary parameter, and one with an empty
  // boundary.
  for (std::string ct : {"application/json", "multipart/form-data", "multipart/form-data; boundary="}) {
    Request r = MultipartRequest(ct, TwoParts("XYZ"), SIZE_MAX);
    auto mr = MultipartReader::ForRequest(r);
    ASSERT_FALSE(mr.has_value()) << ct;
    EXPECT_TRUE(base::IsError(mr.error(), kErrNotMultipart)) << ct;
  }
}

TEST(Multipart, TruncatedBodyIsAnError) {
  std::string body = TwoParts("XYZ");
  // Cuts the body inside the file part's data, so no closing delimiter ever arrives.
  body.resize(body.find("binary"));
  Request r = MultipartRequest("multipart/form-data; boundary=XYZ", body, 7);
  auto mr = MultipartReader::ForRequest(r);
  ASSERT_TRUE(mr.has_value());
  ASSERT_TRUE((*mr)->NextPart().has_value());
  auto p2 = (*mr)->NextPart();
  ASSERT_TRUE(p2 && *p2);
  char buf[64];
  bool failed = false;
  // Bounded so a reader that never fails cannot hang; every read before the error must give data,
  // since 0 would be a clean end.
  for (int i = 0; i < 1000; ++i) {
    auto n = (*p2)->Body()->Read(buf, sizeof buf);
    if (!n) {
      failed = true;
      EXPECT_TRUE(base::IsError(n.error(), kErrMultipartSyntax));
      break;
    }
    ASSERT_NE(*n, 0u);
  }
  EXPECT_TRUE(failed);
  // A body with no delimiter at all makes the first NextPart an error, not an empty list of parts.
  Request none = MultipartRequest("multipart/form-data; boundary=XYZ", "no delimiter at all", 3);
  auto mr2 = MultipartReader::ForRequest(none);
  EXPECT_FALSE((*mr2)->NextPart().has_value());
}

}  // namespace
}  // namespace parlox::httpd
