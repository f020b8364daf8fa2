/*
 * Builds a ZIP archive in memory. Add writes each entry's local header, then its raw Deflate data,
 * and records CRC, sizes and offset; Close appends a central directory and end record built from
 * those records and hands over the buffer. Every number is written little-endian through Put16 and
 * Put32. Sizes, offsets and the entry count are kept within the 32- and 16-bit fields so no ZIP64
 * records are needed, and a failed Add leaves the buffer as it was before the call.
 */
#include "export/zip.h"

#include <limits>

#include <zlib.h>

namespace parlox::exporter {

namespace {

// Version 2.0 is the lowest that covers Deflate, written both as "made by" and "needed to
// extract".
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
// The end record stores the entry count in 16 bits, so at most 65535 entries are accepted.
constexpr size_t kMaxEntries = std::numeric_limits<uint16_t>::max();

void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Raw Deflate (no zlib header) of data appended to out, through a fixed
// buffer so the output grows only by what was produced.
base::Status Deflate(std::string_view data, std::string& out) {
  z_stream zs{};
  // Negative window bits (-15) ask zlib for raw Deflate without its header and trailer, which is
  // what ZIP entries hold; 8 is zlib's default memory level.
  if (int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return base::Fail(base::Errorf("zip: deflate init: {}", zError(rc)));
  }
  const size_t start = out.size();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // Add keeps data.size() below the 32-bit maximum, which this cast relies on.
  zs.avail_in = static_cast<uInt>(data.size());
  unsigned char chunk[64 * 1024];
  int rc = Z_OK;
  do {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    // Drops any partial output so a failed deflate appends nothing to out.
    out.resize(start);
    return base::Fail(base::Errorf("zip: deflate: {}", zError(rc)));
  }
  return {};
}

}  // namespace

base::Status ZipWriter::Add(std::string_view name, std::string_view data) {
  if (closed_) return base::Fail(base::Error::New("zip: write to closed writer"));
  if (name.size() > std::numeric_limits<uint16_t>::max())
    return base::Fail(base::Error::New("zip: entry name too long"));
  // Without ZIP64 every size and offset must fit in 32 bits; uInt sizes bound
  // what one deflate call takes.
  if (data.size() >= kMax32 || entries_.size() >= kMaxEntries) {
    return base::Fail(base::Error::New("zip: archive too large"));
  }
  Entry e;
  e.name = std::string(name);
  e.size = data.size();
  // Previous Adds kept out_ below the 32-bit maximum, so this offset fits the 32-bit field written
  // by Close.
  e.offset = out_.size();
  e.crc = static_cast<uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size()));

  std::string header;
  Put32(header, 0x04034b50);
  Put16(header, kVersion20);
  Put16(header, 0);  // flags
  Put16(header, kMethodDeflate);
  Put16(header, 0);  // DOS time
  Put16(header, 0);  // DOS date
  Put32(header, e.crc);
  // The compressed size is unknown until deflate runs, so its position is remembered and four zero
  // bytes hold its place.
  const size_t compressed_at = header.size();
  Put32(header, 0);  // compressed size, filled in below
  Put32(header, static_cast<uint32_t>(e.size));
  Put16(header, static_cast<uint16_t>(e.name.size()));
  Put16(header, 0);  // extra length
  header += e.name;

  const size_t base_size = out_.size();
  out_ += header;
  const size_t data_at = out_.size();
  if (auto st = Deflate(data, out_); !st) {
    // Rolls back the header just appended, so the archive keeps only complete entries.
    out_.resize(base_size);
    return st;
  }
  e.compressed = out_.size() - data_at;
  if (e.compressed >= kMax32 || out_.size() >= kMax32) {
    out_.resize(base_size);
    return base::Fail(base::Error::New("zip: archive too large"));
  }
  for (int i = 0; i < 4; ++i) {
    // Patches the placeholder in place, least significant byte first, e.g. 300 compressed bytes
    // become 2C 01 00 00.
    out_[base_size + compressed_at + i] = static_cast<char>((e.compressed >> (8 * i)) & 0xFF);
  }
  entries_.push_back(std::move(e));
  return {};
}

base::Result<std::string> ZipWriter::Close() {
  if (closed_) return base::Fail(base::Error::New("zip: writer already closed"));
  // Set before writing, so even a failed Close leaves the writer closed and refusing further Adds.
  closed_ = true;
  const uint64_t cd_start = out_.size();
  for (const Entry& e : entries_) {
    Put32(out_, 0x02014b50);
    Put16(out_, kVersion20);  // made by
    Put16(out_, kVersion20);  // needed
    Put16(out_, 0);           // flags
    Put16(out_, kMethodDeflate);
    Put16(out_, 0);  // DOS time
    Put16(out_, 0);  // DOS date
    Put32(out_, e.crc);
    Put32(out_, static_cast<uint32_t>(e.compressed));
    Put32(out_, static_cast<uint32_t>(e.size));
    Put16(out_, static_cast<uint16_t>(e.name.size()));
    Put16(out_, 0);  // extra
    Put16(out_, 0);  // comment
    Put16(out_, 0);  // disk
    Put16(out_, 0);  // internal attributes
    Put32(out_, 0);  // external attributes
    Put32(out_, static_cast<uint32_t>(e.offset));
    out_ += e.name;
  }
  const uint64_t cd_size = out_.size() - cd_start;
  // One check covers both cd_start and cd_size, as each is at most out_.size().
  if (out_.size() >= kMax32) return base::Fail(base::Error::New("zip: archive too large"));
  Put32(out_, 0x06054b50);
  // Number of this disk and of the disk where the central directory starts; a single-file archive
  // uses 0 for both.
  Put16(out_, 0);
  Put16(out_, 0);
  // Entries on this disk, then entries in total; they are equal for a single-file archive.
  Put16(out_, static_cast<uint16_t>(entries_.size()));
  Put16(out_, static_cast<uint16_t>(entries_.size()));
  Put32(out_, static_cast<uint32_t>(cd_size));
  Put32(out_, static_cast<uint32_t>(cd_start));
  Put16(out_, 0);  // comment length
  return std::move(out_);
}

}  // namespace parlox::exporter
