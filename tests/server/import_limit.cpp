// An import one byte over the 1 GiB limit, generated while it is read: a
// test of its own, kept out of the ThreadSanitizer pass (it moves a whole
// gibibyte and has no threads to check).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "server_fixture.h"

namespace parlox::server {
namespace {

namespace fs = std::filesystem;

using testing::ServerFixture;

class ImportLimit : public ServerFixture {};

constexpr std::string_view kBoundary = "genb0undary";

// A body that generates its bytes as they are read: literal pieces and runs
// of filler bytes, one after the other.
class GeneratedUpload : public httpd::BodyReader {
 public:
  struct Piece {
    std::string text;     // written as it is
    uint64_t filler = 0;  // then this many 'a' bytes
  };
  explicit GeneratedUpload(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  uint64_t Total() const {
    uint64_t n = 0;
    for (const auto& p : pieces_) n += p.text.size() + p.filler;
    return n;
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t out = 0;
    while (out < n && piece_ < pieces_.size()) {
      const Piece& p = pieces_[piece_];
      const uint64_t len = p.text.size() + p.filler;
      if (pos_ == len) {
        ++piece_;
        pos_ = 0;
        continue;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n - out, len - pos_));
      if (pos_ < p.text.size()) {
        const size_t from_text = std::min(take, static_cast<size_t>(p.text.size() - pos_));
        std::memcpy(buf + out, p.text.data() + pos_, from_text);
        out += from_text;
        pos_ += from_text;
      } else {
        std::memset(buf + out, 'a', take);
        out += take;
        pos_ += take;
      }
    }
    return out;
  }

 private:
  std::vector<Piece> pieces_;
  size_t piece_ = 0;
  uint64_t pos_ = 0;
};

std::string PartHead(std::string_view name, std::string_view filename = "") {
  std::string h = std::string("--") + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
                  std::string(name) + "\"";
  if (!filename.empty()) h += "; filename=\"" + std::string(filename) + "\"";
  return h + "\r\n\r\n";
}

std::string Next(std::string_view name) { return "\r\n" + PartHead(name); }

const std::string kTail = std::string("\r\n--") + std::string(kBoundary) + "--\r\n";

// Wherever the byte past the limit falls (the recording, the kept start of a
// text field, the skipped rest of one), the import answers 413 and keeps
// nothing of the upload.
TEST_F(ImportLimit, OneByteOverIsRefusedWhole) {
  Build();
  using Piece = GeneratedUpload::Piece;
  struct Case {
    std::string name;
    // The pieces before the one that crosses the limit, that piece's text, and
    // how far into its filler the excess byte lies; `after` follows it.
    std::vector<Piece> before;
    std::string crossing;
    uint64_t excess_at;
    std::string after;
  } cases[] = {
      {"in the recording", {}, PartHead("file", "big.wav"), 0, kTail},
      {"in the kept start of a text field",
       {{PartHead("padding"), 0}},
       Next("title"),
       4,
       Next("file") + "RIFF" + kTail},
      {"in the skipped rest of a text field",
       {{PartHead("padding"), 0}},
       Next("title"),
       4500,
       Next("file") + "RIFF" + kTail},
  };
  for (const auto& c : cases) {
    // A filler in the first piece brings the crossing byte to exactly kImportLimit.
    std::vector<Piece> pieces = c.before;
    uint64_t head = 0;
    for (const auto& p : pieces) head += p.text.size() + p.filler;
    head += c.crossing.size();
    const uint64_t fill = kImportLimit - head - c.excess_at;
    if (pieces.empty()) {
      pieces.push_back({c.crossing, fill + c.excess_at + 1});
    } else {
      pieces.front().filler = fill;
      pieces.push_back({c.crossing, c.excess_at + 16});
    }
    pieces.push_back({c.after, 0});
    auto upload = std::make_shared<GeneratedUpload>(pieces);
    ASSERT_GT(upload->Total(), kImportLimit) << c.name;
    httpd::Request req;
    req.method = "POST";
    req.target = "/api/meetings/import";
    req.headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    req.body = upload;
    httpd::Response r = httpd::Call(srv_->AsHandler(), std::move(req));
    EXPECT_EQ(r.status, 413) << c.name << ": " << r.body;
    EXPECT_EQ(*base::ParseJSON(r.body), (base::JSON{{"error", "The recording is larger than the 1 GiB import limit."},
                                                    {"code", "file_too_large"}}))
        << c.name;
    const fs::path staging = fs::path(store_->Root()) / ".import-tmp";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging)) << c.name;
    EXPECT_TRUE(store_->List()->empty()) << c.name;
  }
}

}  // namespace
}  // namespace parlox::server
