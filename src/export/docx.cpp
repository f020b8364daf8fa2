// The Word rendering: a minimal WordprocessingML package of five entries.
#include "base/unicode.h"
#include "export/document.h"
#include "export/zip.h"

namespace parlox::exporter {

namespace docx {

// clang-format off
#define PARLOX_XML_DECL R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n"
#define PARLOX_W_NS "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
#define PARLOX_REL_NS "http://schemas.openxmlformats.org/package/2006/relationships"
#define PARLOX_REL_TYPE "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"

// Declares the media type of each package part: relationship and plain XML parts by extension, the
// main document and the styles by part name.
const std::string_view kContentTypesXML =
    PARLOX_XML_DECL
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)" "\n"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)" "\n"
    R"(<Default Extension="xml" ContentType="application/xml"/>)" "\n"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)" "\n"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)" "\n"
    R"(</Types>)";

// The package's root relationship names word/document.xml as the office document; the document's
// own relationships below point at styles.xml, relative to word/.
const std::string_view kRootRelsXML =
    PARLOX_XML_DECL
    R"(<Relationships xmlns=")" PARLOX_REL_NS R"(">)" "\n"
    R"(<Relationship Id="rId1" Type=")" PARLOX_REL_TYPE R"(officeDocument" Target="word/document.xml"/>)" "\n"
    R"(</Relationships>)";

const std::string_view kDocumentRelsXML =
    PARLOX_XML_DECL
    R"(<Relationships xmlns=")" PARLOX_REL_NS R"(">)" "\n"
    R"(<Relationship Id="rId1" Type=")" PARLOX_REL_TYPE R"(styles" Target="styles.xml"/>)" "\n"
    R"(</Relationships>)";

// Sizes are in half-points: 22 is 11 pt body text, 48 is the 24 pt title, 32 and 24 the two
// heading sizes; indentation is in twentieths of a point.
const std::string_view kStylesXML =
    PARLOX_XML_DECL
    R"(<w:styles xmlns:w=")" PARLOX_W_NS R"(">)" "\n"
    R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/><w:sz w:val="22"/></w:rPr></w:rPrDefault></w:docDefaults>)" "\n"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)" "\n"
    R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:rPr><w:b/><w:sz w:val="48"/></w:rPr></w:style>)" "\n"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:before="240"/></w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:style>)" "\n"
    R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:before="160"/></w:pPr><w:rPr><w:b/><w:sz w:val="24"/></w:rPr></w:style>)" "\n"
    R"(<w:style w:type="paragraph" w:styleId="Translation"><w:name w:val="Translation"/><w:basedOn w:val="Normal"/><w:pPr><w:ind w:left="360"/></w:pPr><w:rPr><w:i/><w:color w:val="666666"/></w:rPr></w:style>)" "\n"
    R"(</w:styles>)";

// The body opened here stays open while DocumentXML adds paragraphs; kDocumentTail closes it after
// an empty section-properties element.
const std::string_view kDocumentHead = PARLOX_XML_DECL R"(<w:document xmlns:w=")" PARLOX_W_NS R"("><w:body>)";
const std::string_view kDocumentTail = "<w:sectPr/></w:body></w:document>";
// clang-format on

#undef PARLOX_XML_DECL
#undef PARLOX_W_NS
#undef PARLOX_REL_NS
#undef PARLOX_REL_TYPE

}  // namespace docx

namespace {

constexpr std::string_view kStyleTitle = "Title";
constexpr std::string_view kStyleHeading1 = "Heading1";
constexpr std::string_view kStyleHeading2 = "Heading2";
constexpr std::string_view kStyleTranslation = "Translation";
constexpr std::string_view kStyleNormal = "Normal";
constexpr std::string_view kBullet = "• ";

// Repeats on the run the character formatting the styles in kStylesXML give, so the look does not
// depend on the styles part alone; Normal and unknown styles get none. A style changed in one
// place must be changed in the other.
std::string_view RunProperties(std::string_view style) {
  if (style == kStyleTitle) return R"(<w:rPr><w:b/><w:sz w:val="48"/></w:rPr>)";
  if (style == kStyleHeading1) return R"(<w:rPr><w:b/><w:sz w:val="32"/></w:rPr>)";
  if (style == kStyleHeading2) return R"(<w:rPr><w:b/><w:sz w:val="24"/></w:rPr>)";
  if (style == kStyleTranslation) return R"(<w:rPr><w:i/><w:color w:val="666666"/></w:rPr>)";
  return {};
}

// The characters XML 1.0 allows: tab, LF, CR and the rest of the BMP from U+0020, except
// surrogates and U+FFFE/U+FFFF, plus every supplementary plane.
bool InXMLCharRange(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A paragraph whose text is assembled from pieces, escaped as it goes.
class Para {
 public:
  // The constructor opens the paragraph, its run and its text element, and the destructor closes
  // all three, so a Para's lifetime is one paragraph. A temporary closes at the end of its
  // statement, a named one at the end of its scope. Nothing else may be written to out while a
  // Para is alive, or it lands inside the text element.
  Para(std::string& out, std::string_view style) : out_(out) {
    out_ += "<w:p>";
    if (!style.empty()) {
      out_ += R"(<w:pPr><w:pStyle w:val=")";
      AppendEscapedXMLText(out_, style);
      out_ += R"("/></w:pPr>)";
    }
    out_ += "<w:r>";
    out_ += RunProperties(style);
    // The preserve flag keeps leading, trailing and repeated spaces, such as the one after
    // "[03:07]".
    out_ += R"(<w:t xml:space="preserve">)";
  }
  ~Para() { out_ += "</w:t></w:r></w:p>"; }
  Para& operator<<(std::string_view text) {
    AppendEscapedXMLText(out_, text);
    return *this;
  }

 private:
  std::string& out_;
};

}  // namespace

void AppendEscapedXMLText(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII that need no escaping are copied in one piece.
    size_t j = i;
    // Stops at any byte needing a look: a control, a non-ASCII lead byte or one of the five markup
    // characters.
    while (j < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') break;
      ++j;
    }
    out.append(s, i, j - i);
    i = j;
    if (i >= s.size()) break;
    base::DecodedRune r = base::DecodeRune(s, i);
    const bool invalid = r.cp == base::kReplacementChar && r.len == 1;
    i += static_cast<size_t>(r.len);
    char32_t c = r.cp;
    // Other C0 controls are not allowed in XML 1.0 and are dropped outright rather than replaced.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;  // dropped control character
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      // Tab, LF and CR become character references, so an XML parser's end-of-line and white-space
      // handling cannot turn them into something else.
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // Invalid bytes and characters outside the XML range, such as U+FFFE, become U+FFFD; every
    // other character is copied as UTF-8.
    if (invalid || !InXMLCharRange(c)) c = base::kReplacementChar;
    base::AppendRune(out, c);
  }
}

std::string EscapeXMLText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedXMLText(out, s);
  return out;
}

std::string Paragraph(std::string_view style, std::string_view text) {
  std::string out;
  { Para(out, style) << text; }
  return out;
}

std::string Document::DocumentXML() const {
  std::string b;
  // Only a reservation: markup of about 260 bytes per line plus an eighth for escaping, so an
  // 80-byte line without translation counts 350 bytes; a longer result still grows the string.
  size_t estimate = docx::kDocumentHead.size() + docx::kDocumentTail.size() + 256;
  for (const Group& g : groups) {
    for (const Line& l : g.lines) estimate += (l.text.size() + l.translated.size()) * 9 / 8 + 260;
  }
  b.reserve(estimate);
  b += docx::kDocumentHead;
  // The title paragraph is always written, even when the title is empty.
  Para(b, kStyleTitle) << title;
  for (const MetaLine& m : meta) {
    Para p(b, kStyleNormal);
    // The first meta line has no label and shows only the time span.
    if (!m.label.empty()) p << m.label << ": ";
    p << m.value;
  }
  if (!summary.empty()) {
    Para(b, kStyleHeading1) << labels[kLabelSummary];
    std::string_view rest = summary;
    // One Normal paragraph per non-empty line of the summary: "a\n\nb" gives two paragraphs. A CR
    // before an LF stays in its line and is written as &#xD;.
    while (true) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty()) Para(b, kStyleNormal) << line;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (!decisions.empty()) {
    Para(b, kStyleHeading1) << labels[kLabelDecisions];
    for (const Decision& d : decisions) {
      Para p(b, kStyleNormal);
      p << kBullet << d.text;
      if (!d.scope.empty()) p << " (" << d.scope << ")";
    }
  }
  if (!actions.empty()) {
    Para(b, kStyleHeading1) << labels[kLabelActions];
    for (const Action& a : actions) {
      Para p(b, kStyleNormal);
      p << kBullet << a.text;
      if (!a.owner.empty()) p << " — " << labels[kLabelOwner] << ": " << a.owner;
      if (!a.due.empty()) p << " — " << labels[kLabelDue] << ": " << a.due;
      if (a.done) p << " (" << labels[kLabelDone] << ")";
    }
  }
  if (!notes.empty()) {
    Para(b, kStyleHeading1) << labels[kLabelNotes];
    for (const std::string& n : notes) Para(b, kStyleNormal) << kBullet << n;
  }
  // Each section, and its heading, appears only when it has entries, always in the order summary,
  // decisions, actions, notes, transcript.
  if (!groups.empty()) {
    Para(b, kStyleHeading1) << labels[kLabelTranscript];
    for (const Group& g : groups) {
      // A group with an empty speaker label gets no heading, so its lines follow the previous
      // group's.
      if (!g.speaker.empty()) Para(b, kStyleHeading2) << g.speaker;
      for (const Line& l : g.lines) {
        Para(b, kStyleNormal) << "[" << l.offset << "] " << l.text;
        if (!l.translated.empty()) Para(b, kStyleTranslation) << l.translated;
      }
    }
  }
  b += docx::kDocumentTail;
  return b;
}

base::Result<std::string> Document::Docx() const {
  const std::string body = DocumentXML();
  ZipWriter zw;
  // [Content_Types].xml comes first among the five entries, then the relationships and styles,
  // then the document body.
  const std::pair<std::string_view, std::string_view> entries[] = {
      {"[Content_Types].xml", docx::kContentTypesXML},
      {"_rels/.rels", docx::kRootRelsXML},
      {"word/_rels/document.xml.rels", docx::kDocumentRelsXML},
      {"word/styles.xml", docx::kStylesXML},
      {"word/document.xml", body},
  };
  for (const auto& [name, data] : entries) {
    // The first entry the ZIP writer refuses ends the export with its error; otherwise Close gives
    // the package bytes.
    PARLOX_TRY(zw.Add(name, data));
  }
  return zw.Close();
}

}  // namespace parlox::exporter
