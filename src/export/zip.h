// A small in-memory ZIP writer over zlib: Deflate entries that carry only a
// name (no modification time, comment or extra fields), then the central
// directory. Entries are written whole, so sizes and CRC go in the local
// headers and no data descriptors are needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace parlox::exporter {

class ZipWriter {
 public:
  // Compresses `data` and appends it as the entry `name`.
  base::Status Add(std::string_view name, std::string_view data);
  // Writes the central directory and gives the whole archive. The writer
  // takes no more entries afterwards.
  base::Result<std::string> Close();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  std::string out_;
  std::vector<Entry> entries_;
  bool closed_ = false;
};

}  // namespace parlox::exporter
