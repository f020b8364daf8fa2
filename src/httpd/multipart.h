// Reading a multipart/form-data request body part by part while it arrives.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpd/http.h"

namespace parlox::httpd {

inline const base::Error kErrNotMultipart = base::Error::Fixed("request Content-Type isn't multipart/form-data");
inline const base::Error kErrMultipartSyntax = base::Error::Fixed("multipart: malformed body");

class MultipartReader;

// One part; its data is read through Body() until it reports the end.
struct Part {
  Headers headers;
  std::string name;          // form field name from Content-Disposition
  std::string filename;      // file name from Content-Disposition, "" for a plain field
  std::string content_type;  // the part's Content-Type
  BodyReader* Body() { return body.get(); }
  std::shared_ptr<BodyReader> body;
};

class MultipartReader {
 public:
  // The reader for a request whose Content-Type is multipart/form-data with a boundary.
  static base::Result<std::unique_ptr<MultipartReader>> ForRequest(Request& r);
  MultipartReader(BodyReader* body, std::string boundary);

  // The next part (skipping what is left of the current one), or nullopt after the last.
  base::Result<std::optional<Part>> NextPart();

  // Internal: reads data of the current part.
  base::Result<size_t> ReadPart(char* out, size_t n);

 private:
  base::Status Fill();  // reads more of the body into buf_
  size_t FindDelim(bool* undecided) const;
  base::Result<bool> ReadUntil(std::string_view marker, size_t limit, std::string* out);

  BodyReader* body_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  bool eof_ = false;
  bool started_ = false, done_ = false, in_part_ = false;
  uint64_t part_gen_ = 0;
};

// Parses a header parameter list ("form-data; name=\"f\"; filename=x") into the
// first token and its parameters (names lower-cased).
std::pair<std::string, std::map<std::string, std::string>> ParseMediaParams(std::string_view v);

}  // namespace parlox::httpd
