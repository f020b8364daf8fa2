/*
 * Checks the DOCX exporter: the fixed package parts, XML text escaping, paragraph markup, the body
 * built by DocumentXML, the ZipWriter and the finished package. ReadCentral walks the ZIP records
 * by hand with Get16 and Get32, so the layout is checked without relying on the writer under test.
 * Rich builds one Vietnamese document that reaches the edge cases of every section, and the later
 * tests pass it to DocumentXML and Docx. The last two tests run unzip, xmllint, soffice and
 * pdftotext, so those tools must be on the PATH.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "export/document.h"
#include "export/proc.h"
#include "export/zip.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::exporter {
namespace {

using ::testing::HasSubstr;
using namespace parlox::exporter::testing;
using test::ReadFile;
using test::WriteFile;

// Reads a little-endian 16-bit value, as ZIP stores it: bytes 0x34 0x12 give 0x1234. Each byte
// goes through unsigned char first so that a high byte such as 0xff is not sign-extended. The
// caller must keep at + 1 inside b.
uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t Get32(std::string_view b, size_t at) { return Get16(b, at) | static_cast<uint32_t>(Get16(b, at + 2)) << 16; }

// Fields copied from one central directory header; extra and comment are lengths, not contents,
// and size is the uncompressed size.
struct CentralEntry {
  std::string name;
  uint16_t method, time, date, extra, comment;
  uint32_t size;
};

// Reads the central directory of a ZIP archive without any library.
std::vector<CentralEntry> ReadCentral(std::string_view zip) {
  std::vector<CentralEntry> out;
  // The end-of-central-directory record comes last, so the search runs from the end. Without it no
  // entries are returned. Offset 10 of that record holds the entry count and offset 16 holds where
  // the central directory starts.
  size_t eocd = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (eocd == std::string_view::npos) return out;
  size_t n = Get16(zip, eocd + 10);
  size_t at = Get32(zip, eocd + 16);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(Get32(zip, at), 0x02014b50u);
    CentralEntry e;
    // ZIP central header layout: method at 10, time and date at 12 and 14, uncompressed size at
    // 24, name, extra and comment lengths at 28, 30 and 32, local header offset at 42, name from
    // 46.
    e.method = Get16(zip, at + 10);
    e.time = Get16(zip, at + 12);
    e.date = Get16(zip, at + 14);
    e.size = Get32(zip, at + 24);
    uint16_t name_len = Get16(zip, at + 28);
    e.extra = Get16(zip, at + 30);
    e.comment = Get16(zip, at + 32);
    uint32_t local = Get32(zip, at + 42);
    e.name = std::string(zip.substr(at + 46, name_len));
    // The local header agrees: no time, no extra field.
    EXPECT_EQ(Get32(zip, local), 0x04034b50u);
    // In the local header the time and date sit at 10 and 12 and the extra length at 28. Zeros
    // there mean the local copy also carries no timestamp or extra field.
    EXPECT_EQ(Get16(zip, local + 10), 0);
    EXPECT_EQ(Get16(zip, local + 12), 0);
    EXPECT_EQ(Get16(zip, local + 28), 0);
    out.push_back(e);
    // Skips the fixed 46 bytes and the three variable parts: word/styles.xml (15 bytes) with no
    // extra field or comment advances by 61.
    at += 46 + name_len + e.extra + e.comment;
  }
  return out;
}

// Each field reaches a rule in DocumentXML: XML specials in the title, a meta item with an empty
// label, a blank-only line among empty lines in the summary, a decision without an owner, a
// finished action, control characters and a tab in a note, lines with and without a translation,
// and a group with an empty speaker.
Document Rich() {
  Document d;
  d.lang = "vi";
  d.labels = LabelsFor("vi");
  d.title = "Họp dự án Đà Nẵng & <Q3> \"kế hoạch\"";
  d.meta = {{"", "02/01/2006 15:04 – 02/01/2006 16:34"}, {d.labels[kLabelDuration], "1h 30m"}};
  d.summary = "Nhóm thống nhất lịch phát hành.\n\n  \nBước tiếp theo: kiểm thử.";
  d.decisions = {{"Phát hành ngày 15", "toàn nhóm"}, {"No scope", ""}};
  d.actions = {{"Viết tài liệu", "Nguyễn Văn An", "thứ Sáu", true}};
  d.notes = {"ghi chú\x07 với\tchuông\x1b"};
  d.groups = {{"Trần Thị Bình", {{"00:00", "Xin chào mọi người", "Hello everyone"}, {"00:04", "Bắt đầu nhé", ""}}},
              {"", {{"01:10", "không có người nói", ""}}}};
  return d;
}

// Pins the byte length of each fixed part. The styles size is checked again as an entry size in
// the package test, so both counts change together.
TEST(DocxFixedEntries, ExactSizes) {
  EXPECT_EQ(docx::kContentTypesXML.size(), 562u);
  EXPECT_EQ(docx::kRootRelsXML.size(), 300u);
  EXPECT_EQ(docx::kDocumentRelsXML.size(), 285u);
  EXPECT_EQ(docx::kStylesXML.size(), 1138u);
  EXPECT_EQ(docx::kDocumentHead.size(), 147u);
  for (auto e : {docx::kContentTypesXML, docx::kRootRelsXML, docx::kDocumentRelsXML, docx::kStylesXML}) {
    EXPECT_TRUE(e.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<"));
    EXPECT_NE(e.back(), '\n');
  }
}

// Escaping goes by code point: the XML specials, tab, newline and CR become references, other
// control characters and NUL are dropped, and DEL stays. Bad UTF-8 becomes U+FFFD: a lone FF gives
// one, C3 28 gives one and keeps the parenthesis, a sequence cut at the end gives one per byte, an
// encoded surrogate gives three and each noncharacter gives one.
TEST(EscapeXMLText, OneCodePointAtATime) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text", "plain text"},
      {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {"bell\x07 esc\x1b nul", "bell esc nul"},
      {std::string_view("z\0z", 3), "zz"},
      {"Tiếng Việt đ", "Tiếng Việt đ"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"two \xC3\x28", "two \xEF\xBF\xBD("},
      {"cut \xE1\xBB", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nonchar \xEF\xBF\xBE \xEF\xBF\xBF", "nonchar \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"emoji 😀", "emoji 😀"},
      {"\x7f", "\x7f"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(EscapeXMLText(in), want) << in;
}

// The style name decides the run properties: Title and the headings are bold at 48, 32 and 24
// half-points, Translation is italic grey, Normal has none, and an empty style also drops pPr.
// xml:space="preserve" keeps leading, trailing and doubled blanks.
TEST(Para, StylesAndRunProperties) {
  EXPECT_EQ(Paragraph("Title", "A&B"),
            R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="48"/></w:rPr>)"
            R"(<w:t xml:space="preserve">A&amp;B</w:t></w:r></w:p>)");
  EXPECT_EQ(Paragraph("Heading1", "x"),
            R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="32"/></w:rPr>)"
            R"(<w:t xml:space="preserve">x</w:t></w:r></w:p>)");
  EXPECT_EQ(Paragraph("Heading2", "x"),
            R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="24"/></w:rPr>)"
            R"(<w:t xml:space="preserve">x</w:t></w:r></w:p>)");
  EXPECT_EQ(Paragraph("Translation", "x"),
            R"(<w:p><w:pPr><w:pStyle w:val="Translation"/></w:pPr><w:r><w:rPr><w:i/><w:color w:val="666666"/></w:rPr>)"
            R"(<w:t xml:space="preserve">x</w:t></w:r></w:p>)");
  EXPECT_EQ(
      Paragraph("Normal", "  two  blanks "),
      R"(<w:p><w:pPr><w:pStyle w:val="Normal"/></w:pPr><w:r><w:t xml:space="preserve">  two  blanks </w:t></w:r></w:p>)");
  EXPECT_EQ(Paragraph("", "x"), R"(<w:p><w:r><w:t xml:space="preserve">x</w:t></w:r></w:p>)");
}

// With no summary, decisions, actions, notes or transcript, no Heading1 appears. A meta pair with
// an empty label prints only its value; otherwise it prints label, colon and value.
TEST(DocumentXML, TitleAndMetaOnly) {
  Document d;
  d.labels = LabelsFor("en");
  d.title = "T";
  d.meta = {{"", "Jan 2, 2006 3:04 PM"}, {"Project", "Apollo"}};
  EXPECT_EQ(d.DocumentXML(), std::string(docx::kDocumentHead) + Paragraph("Title", "T") +
                                 Paragraph("Normal", "Jan 2, 2006 3:04 PM") + Paragraph("Normal", "Project: Apollo") +
                                 "<w:sectPr/></w:body></w:document>");
}

// Traces Rich through every section. Empty summary lines vanish but the blank-only line stays. The
// ownerless decision loses its parentheses and the finished action gains the done mark. The bell
// and escape in the note are dropped. An empty translation adds no Translation paragraph, and the
// speakerless group gets no Heading2.
TEST(DocumentXML, SectionsInOrder) {
  const std::string x = Rich().DocumentXML();
  std::string want = std::string(docx::kDocumentHead);
  want += Paragraph("Title", "Họp dự án Đà Nẵng & <Q3> \"kế hoạch\"");
  want += Paragraph("Normal", "02/01/2006 15:04 – 02/01/2006 16:34");
  want += Paragraph("Normal", "Thời lượng: 1h 30m");
  want += Paragraph("Heading1", "Tóm tắt");
  want += Paragraph("Normal", "Nhóm thống nhất lịch phát hành.");
  want += Paragraph("Normal", "  ");  // a line of blanks still gives a paragraph
  want += Paragraph("Normal", "Bước tiếp theo: kiểm thử.");
  want += Paragraph("Heading1", "Quyết định");
  want += Paragraph("Normal", "• Phát hành ngày 15 (toàn nhóm)");
  want += Paragraph("Normal", "• No scope");
  want += Paragraph("Heading1", "Việc cần làm");
  want += Paragraph("Normal", "• Viết tài liệu — Người thực hiện: Nguyễn Văn An — Hạn: thứ Sáu (đã xong)");
  want += Paragraph("Heading1", "Ghi chú");
  want += Paragraph("Normal", "• ghi chú với\tchuông");
  want += Paragraph("Heading1", "Bản chép lời");
  want += Paragraph("Heading2", "Trần Thị Bình");
  want += Paragraph("Normal", "[00:00] Xin chào mọi người");
  want += Paragraph("Translation", "Hello everyone");
  want += Paragraph("Normal", "[00:04] Bắt đầu nhé");
  want += Paragraph("Normal", "[01:10] không có người nói");
  want += "<w:sectPr/></w:body></w:document>";
  EXPECT_EQ(x, want);
  // Paragraph itself escapes, so these substrings show that the raw text was escaped exactly once.
  EXPECT_THAT(x, HasSubstr("ghi chú với&#x9;chuông"));
  EXPECT_THAT(x, HasSubstr("&amp; &lt;Q3&gt; &#34;kế hoạch&#34;"));
}

// An archive with no entries is only the 22-byte end-of-central-directory record. Once closed, the
// writer refuses further Add and Close calls.
TEST(Zip, EmptyArchiveAndClosedWriter) {
  ZipWriter zw;
  auto z = zw.Close();
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->size(), 22u);
  EXPECT_FALSE(zw.Add("x", "y").has_value());
  EXPECT_FALSE(zw.Close().has_value());
}

// Entries come out in a fixed order, deflated (method 8), with zero time and date and no extra
// field or comment.
TEST(Docx, PackageEntriesInOrderWithZeroTimes) {
  auto z = Rich().Docx();
  ASSERT_TRUE(z.has_value()) << z.error().Message();
  auto entries = ReadCentral(*z);
  ASSERT_EQ(entries.size(), 5u);
  const char* names[] = {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/styles.xml",
                         "word/document.xml"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].method, 8) << names[i];
    EXPECT_EQ(entries[i].time, 0) << names[i];
    EXPECT_EQ(entries[i].date, 0) << names[i];
    EXPECT_EQ(entries[i].extra, 0) << names[i];
    EXPECT_EQ(entries[i].comment, 0) << names[i];
  }
  EXPECT_EQ(entries[3].size, 1138u);
}

// The package as other tools see it: unzip checks every CRC and gives the
// entries back byte for byte, and each entry is well-formed XML.
TEST(Docx, UnzipAndXmllintAcceptEveryEntry) {
  test::TempDir dir{"export"};
  const Document d = Rich();
  auto z = d.Docx();
  ASSERT_TRUE(z.has_value());
  WriteFile(dir.Path() / "m.docx", *z);
  // unzip -t checks each entry's CRC; both the exit status and the summary line must report
  // success.
  auto t = RunCommand("unzip -t " + Quote(dir.Path() / "m.docx"));
  ASSERT_EQ(t.status, 0) << t.output;
  EXPECT_THAT(t.output, HasSubstr("No errors detected"));

  auto x = RunCommand("cd " + Quote(dir.Path()) + " && mkdir out && cd out && unzip -q ../m.docx");
  ASSERT_EQ(x.status, 0) << x.output;
  const std::pair<const char*, std::string> want[] = {
      {"[Content_Types].xml", std::string(docx::kContentTypesXML)},
      {"_rels/.rels", std::string(docx::kRootRelsXML)},
      {"word/_rels/document.xml.rels", std::string(docx::kDocumentRelsXML)},
      {"word/styles.xml", std::string(docx::kStylesXML)},
      {"word/document.xml", d.DocumentXML()},
  };
  for (const auto& [name, bytes] : want) {
    const auto p = dir.Path() / "out" / name;
    EXPECT_EQ(ReadFile(p), bytes) << name;
    // --noout only parses, so a nonzero status means the entry is not well-formed XML.
    auto lint = RunCommand("xmllint --noout " + Quote(p));
    EXPECT_EQ(lint.status, 0) << name << ": " << lint.output;
  }
}

// A word processor opens the package: LibreOffice converts it to PDF and the
// PDF's text holds the title, a heading and Vietnamese transcript lines.
TEST(Docx, LibreOfficeConvertsToPDF) {
  test::TempDir dir{"export"};
  auto z = Rich().Docx();
  ASSERT_TRUE(z.has_value());
  WriteFile(dir.Path() / "meeting.docx", *z);
  // HOME and the LibreOffice user installation both point inside the temp dir, so soffice runs
  // with a profile made for this test.
  const std::string env = "HOME=" + Quote(dir.Path() / "home") + " ";
  auto conv = RunCommand("mkdir -p " + Quote(dir.Path() / "home") + " && " + env +
                         "soffice --headless --norestore --nologo --nolockcheck"
                         " -env:UserInstallation=file://" +
                         (dir.Path() / "lo").string() + " --convert-to pdf --outdir " + Quote(dir.Path()) + " " +
                         Quote(dir.Path() / "meeting.docx"));
  ASSERT_EQ(conv.status, 0) << conv.output;
  ASSERT_TRUE(std::filesystem::exists(dir.Path() / "meeting.pdf")) << conv.output;
  auto text = RunCommand("pdftotext -enc UTF-8 " + Quote(dir.Path() / "meeting.pdf") + " -");
  ASSERT_EQ(text.status, 0) << text.output;
  // The ampersand escaped in document.xml reads back as a plain & in the rendered text.
  EXPECT_THAT(text.output, HasSubstr("Họp dự án Đà Nẵng &"));
  EXPECT_THAT(text.output, HasSubstr("Bản chép lời"));
  EXPECT_THAT(text.output, HasSubstr("Trần Thị Bình"));
  EXPECT_THAT(text.output, HasSubstr("[00:00] Xin chào mọi người"));
  EXPECT_THAT(text.output, HasSubstr("Hello everyone"));
}

}  // namespace
}  // namespace parlox::exporter
