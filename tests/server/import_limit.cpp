// An import one byte over the 1 GiB limit, generated while it is read: a
// test of its own, kept out of the ThreadSanitizer pass (it moves a whole
// gibibyte and has no threads to check).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "server_fixture.h"

namespace parlox::server {
namespace {

namespace fs = std::filesystem;

using testing::ServerFixture;

class ImportLimit : public ServerFixture {};

// A body that generates its bytes as they are read: the multipart framing
// around `size` bytes of file data.
class GeneratedUpload : public httpd::BodyReader {
 public:
  static constexpr std::string_view kBoundary = "genb0undary";
  explicit GeneratedUpload(uint64_t size)
      : head_(std::string("--") + std::string(kBoundary) +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n\r\n"),
        tail_(std::string("\r\n--") + std::string(kBoundary) + "--\r\n"),
        size_(size) {}
  uint64_t Total() const { return head_.size() + size_ + tail_.size(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t out = 0;
    while (out < n && pos_ < Total()) {
      if (pos_ < head_.size()) {
        buf[out++] = head_[pos_++];
      } else if (pos_ < head_.size() + size_) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n - out, head_.size() + size_ - pos_));
        std::memset(buf + out, 'a', take);
        out += take;
        pos_ += take;
      } else {
        buf[out++] = tail_[pos_ - head_.size() - size_];
        ++pos_;
      }
    }
    return out;
  }

 private:
  std::string head_, tail_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

TEST_F(ImportLimit, OneByteOverIsRefusedWhole) {
  Build();
  auto upload = std::make_shared<GeneratedUpload>(0);
  // Exactly one byte more than the limit, framing included.
  upload = std::make_shared<GeneratedUpload>(kImportLimit + 1 - upload->Total());
  ASSERT_EQ(upload->Total(), kImportLimit + 1);
  httpd::Request req;
  req.method = "POST";
  req.target = "/api/meetings/import";
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(GeneratedUpload::kBoundary));
  req.body = upload;
  httpd::Response r = httpd::Call(srv_->AsHandler(), std::move(req));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(*base::ParseJson(r.body), (base::Json{{"error", "The recording is larger than the 1 GiB import limit."},
                                                  {"code", "file_too_large"}}));
  EXPECT_TRUE(fs::is_empty(fs::path(store_->Root()) / ".import-tmp"));
  EXPECT_TRUE(store_->List()->empty());
}

}  // namespace
}  // namespace parlox::server
