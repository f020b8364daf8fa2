/*
 * Turns a multipart/form-data body into a sequence of parts while it is still arriving. Fill
 * appends reads from the request's BodyReader to buf_. FindDelim locates "\r\n--boundary"
 * delimiters in that buffer, and ReadPart hands out only bytes that cannot be the start of one.
 * NextPart skips the preamble or the rest of the current part, reads the part's header block, and
 * returns a Part whose PartBody reads through ReadPart. Each NextPart call bumps part_gen_, which
 * is how a part handed out earlier learns it has been passed.
 */
#include "httpd/multipart.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/unicode.h"

namespace parlox::httpd {

namespace {

// Once buf_ grows past this many bytes without a "\r\n\r\n", ReadUntil fails the part as
// malformed.
constexpr size_t kMaxPartHeader = 16384;

class PartBody : public BodyReader {
 public:
  // `current` points at the reader's part_gen_. NextPart increments it at its start, so an earlier
  // part reads as ended (0) from then on, even if it was never read to its end.
  PartBody(MultipartReader* r, uint64_t gen, const uint64_t* current) : r_(r), gen_(gen), current_(current) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (*current_ != gen_) return size_t{0};  // a later part was asked for
    return r_->ReadPart(buf, n);
  }

 private:
  MultipartReader* r_;
  uint64_t gen_;
  const uint64_t* current_;
};

}  // namespace

// Example: `form-data; name="a\"b"; filename=x` gives "form-data" with name=`a"b` and
// filename=`x`. The backslash makes the quote that follows it plain text.
std::pair<std::string, std::map<std::string, std::string>> ParseMediaParams(std::string_view v) {
  std::map<std::string, std::string> params;
  size_t semi = v.find(';');
  std::string first = base::ASCIILower(base::TrimASCII(v.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
  while (!rest.empty()) {
    rest = base::TrimASCII(rest);
    size_t eq = rest.find('=');
    // A parameter with no '=' ends parsing, and everything after it is dropped.
    if (eq == std::string_view::npos) break;
    std::string key = base::ASCIILower(base::TrimASCII(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = base::TrimASCII(rest, " \t");
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      // Steps over the closing quote. The min keeps an unterminated quote from running past the
      // end.
      rest.remove_prefix(std::min(rest.size(), i + 1));
      // Anything between the closing quote and the next ';' is ignored.
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      val = std::string(base::TrimASCII(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    // When a name repeats, its first value is kept.
    if (!params.contains(key)) params[key] = val;
  }
  return {first, params};
}

base::Result<std::unique_ptr<MultipartReader>> MultipartReader::ForRequest(Request& r) {
  auto [type, params] = ParseMediaParams(r.headers.Get("Content-Type"));
  if (type != "multipart/form-data") return base::Fail(kErrNotMultipart);
  auto it = params.find("boundary");
  // Only boundaries of 1 to 70 characters are accepted.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) {
    return base::Fail(base::Error::WithCause("no multipart boundary param in Content-Type", kErrNotMultipart));
  }
  return std::make_unique<MultipartReader>(r.Body(), it->second);
}

MultipartReader::MultipartReader(BodyReader* body, std::string boundary) : body_(body), delim_("\r\n--" + boundary) {}

base::Status MultipartReader::Fill() {
  // The body has already ended, so a caller that still needs more data is reading a truncated
  // body.
  if (eof_) return base::Fail(kErrMultipartSyntax);
  char tmp[32768];
  auto n = PARLOX_TRY(body_->Read(tmp, sizeof tmp));
  // A zero-length read marks the end of the body. Later calls then fail on the check above instead
  // of reading again.
  if (n == 0) {
    eof_ = true;
    return base::Ok();
  }
  buf_.append(tmp, n);
  return base::Ok();
}

// Where the next real delimiter starts: a "\r\n--boundary" followed by
// white space, a line break or "--" (anything else is part data). `undecided`
// is set when a candidate lies too near the end of the buffer to tell.
size_t MultipartReader::FindDelim(bool* undecided) const {
  *undecided = false;
  // Example with boundary "XY": in "\r\n--XYZ" the byte after the candidate is 'Z', so that
  // candidate is part data and the search resumes one byte further on.
  size_t from = 0;
  for (;;) {
    size_t p = buf_.find(delim_, from);
    if (p == std::string::npos) return p;
    size_t after = p + delim_.size();
    // The candidate reaches the end of the buffer. At end of body it is taken as a delimiter;
    // otherwise more data must decide.
    if (after >= buf_.size()) {
      if (eof_) return p;
      *undecided = true;
      return p;
    }
    char c = buf_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return p;
    if (c == '-') {
      if (after + 1 >= buf_.size()) {
        // At end of body, a lone '-' after the boundary is neither "--" nor a line break, so no
        // delimiter is found.
        if (eof_) return std::string::npos;
        *undecided = true;
        return p;
      }
      if (buf_[after + 1] == '-') return p;
    }
    from = p + 1;
  }
}

base::Result<size_t> MultipartReader::ReadPart(char* out, size_t n) {
  if (!in_part_ || n == 0) return size_t{0};
  for (;;) {
    bool undecided = false;
    size_t p = FindDelim(&undecided);
    size_t safe;
    if (undecided) {
      safe = p;
    } else if (p != std::string::npos) {
      // The delimiter sits at the front, so the part is over. The delimiter stays in buf_ for
      // NextPart to check and consume.
      if (p == 0) {
        in_part_ = false;
        return size_t{0};
      }
      safe = p;
    } else {
      // With no candidate, the last delim_.size()-1 bytes are held back because they might begin a
      // delimiter. Example: a 6-byte delimiter and 10 buffered bytes give 5 bytes to return.
      safe = buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1 : 0;
    }
    if (safe > 0) {
      size_t k = std::min(n, safe);
      std::memcpy(out, buf_.data(), k);
      buf_.erase(0, k);
      return k;
    }
    // The body ended without a closing delimiter.
    if (eof_) return base::Fail(kErrMultipartSyntax);
    PARLOX_TRY(Fill());
  }
}

base::Result<bool> MultipartReader::ReadUntil(std::string_view marker, size_t limit, std::string* out) {
  for (;;) {
    size_t p = buf_.find(marker);
    if (p != std::string::npos) {
      if (out) *out = buf_.substr(0, p);
      buf_.erase(0, p + marker.size());
      return true;
    }
    if (buf_.size() > limit) return base::Fail(kErrMultipartSyntax);
    if (eof_) return false;
    PARLOX_TRY(Fill());
  }
}

base::Result<std::optional<Part>> MultipartReader::NextPart() {
  if (done_) return std::optional<Part>{};
  ++part_gen_;
  if (!started_) {
    // The first delimiter may open the body without the line break before it.
    buf_.insert(0, "\r\n");
    started_ = true;
    // Skip the preamble up to the first real delimiter.
    for (;;) {
      bool undecided = false;
      size_t p = FindDelim(&undecided);
      if (p != std::string::npos && !undecided) {
        buf_.erase(0, p + delim_.size());
        break;
      }
      // Keep only a tail that may still begin a delimiter.
      size_t keep = p != std::string::npos ? buf_.size() - p : std::min(buf_.size(), delim_.size());
      buf_.erase(0, buf_.size() - keep);
      if (eof_) return base::Fail(kErrMultipartSyntax);
      PARLOX_TRY(Fill());
    }
  } else {
    // Skip what is left of the current part, then its closing delimiter.
    if (in_part_) {
      char scratch[32768];
      for (;;) {
        auto n = PARLOX_TRY(ReadPart(scratch, sizeof scratch));
        if (n == 0) break;
      }
    }
    // A fully drained part stops exactly at its delimiter, so anything else here means the body is
    // malformed.
    if (!buf_.starts_with(delim_)) return base::Fail(kErrMultipartSyntax);
    buf_.erase(0, delim_.size());
  }
  // After a delimiter: "--" ends the body, else transport padding and a line break.
  while (buf_.size() < 2 && !eof_) {
    PARLOX_TRY(Fill());
  }
  // This is the closing delimiter. Later calls return nullopt, and anything after it is never
  // read.
  if (buf_.starts_with("--")) {
    done_ = true;
    return std::optional<Part>{};
  }
  std::string pad;
  // Up to 256 bytes of padding may come before the line break, and they must be spaces or tabs.
  auto eol = PARLOX_TRY(ReadUntil("\r\n", 256, &pad));
  if (!eol || !base::TrimASCII(pad, " \t").empty()) return base::Fail(kErrMultipartSyntax);
  std::string head;
  Part part;
  // Headers end with an empty line (a part may have none).
  if (buf_.starts_with("\r\n")) {
    buf_.erase(0, 2);
  } else {
    auto h = PARLOX_TRY(ReadUntil("\r\n\r\n", kMaxPartHeader, &head));
    if (!h) return base::Fail(kErrMultipartSyntax);
  }
  std::string_view hv = head;
  while (!hv.empty()) {
    size_t e = hv.find("\r\n");
    std::string_view line = hv.substr(0, e);
    hv = e == std::string_view::npos ? std::string_view{} : hv.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Fail(kErrMultipartSyntax);
    part.headers.Add(base::TrimASCII(line.substr(0, colon)), base::TrimASCII(line.substr(colon + 1)));
  }
  auto [disp, params] = ParseMediaParams(part.headers.Get("Content-Disposition"));
  if (disp == "form-data") {
    // A missing name parameter gives "".
    part.name = params["name"];
    if (auto it = params.find("filename"); it != params.end()) {
      // Only the last path element of a file name is kept.
      std::string fn = it->second;
      // Example: "C:\dir\a.txt" or "dir/a.txt" both become "a.txt".
      if (auto slash = fn.find_last_of("/\\"); slash != std::string::npos) fn = fn.substr(slash + 1);
      part.filename = fn;
    }
  }
  part.content_type = part.headers.Get("Content-Type");
  in_part_ = true;
  part.body = std::make_shared<PartBody>(this, part_gen_, &part_gen_);
  return std::optional<Part>(std::move(part));
}

}  // namespace parlox::httpd
