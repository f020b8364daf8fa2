// The render-independent export of one meeting and its three renderings:
// plain text, Markdown and a Word (DOCX) document.
//
// A Document is built once from the meeting's records (export/build.h) and
// read only by the renderers; it is a plain value.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace parlox::exporter {

// Positions in the wording table.
enum LabelIndex : size_t {
  kLabelSummary = 0,
  kLabelDecisions = 1,
  kLabelActions = 2,
  kLabelNotes = 3,
  kLabelTranscript = 4,
  kLabelParticipants = 5,
  kLabelProject = 6,
  kLabelTags = 7,
  kLabelDuration = 8,
  kLabelDone = 9,
  kLabelOwner = 10,
  kLabelDue = 11,
};
using LabelTable = std::array<std::string, 12>;

// The wording table of a language: "vi" gives Vietnamese, anything else English.
const LabelTable& LabelsFor(std::string_view lang);

struct MetaLine {
  std::string label;  // empty on the first line (the meeting's time span)
  std::string value;
};

struct Decision {
  std::string text;
  std::string scope;
};

struct Action {
  std::string text;
  std::string owner;
  std::string due;
  bool done = false;
};

struct Line {
  std::string offset;  // "03:07" or "1:03:07" from the first kept line
  std::string text;
  std::string translated;
};

struct Group {
  std::string speaker;  // display label; may be empty
  std::vector<Line> lines;
};

struct Document {
  std::string lang;  // "vi" or "en"
  LabelTable labels;
  std::string title;
  std::vector<MetaLine> meta;
  std::string summary;
  std::vector<Decision> decisions;
  std::vector<Action> actions;
  std::vector<std::string> notes;
  std::vector<Group> groups;

  // Plain text, ending with one line feed.
  std::string Text() const;
  // Markdown, ending with one line feed.
  std::string Markdown() const;
  // The DOCX package, or the ZIP writer's error.
  base::Result<std::string> Docx() const;
  // The text of word/document.xml.
  std::string DocumentXML() const;

 private:
  void WriteTextSections(std::string& b) const;
  void WriteMarkdownSections(std::string& b) const;
};

// Media types of the three formats.
inline constexpr std::string_view kContentTypeMarkdown = "text/markdown; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kContentTypeDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Package internals, exposed for tests.
namespace docx {
extern const std::string_view kContentTypesXML;  // [Content_Types].xml
extern const std::string_view kRootRelsXML;      // _rels/.rels
extern const std::string_view kDocumentRelsXML;  // word/_rels/document.xml.rels
extern const std::string_view kStylesXML;        // word/styles.xml
extern const std::string_view kDocumentHead;     // declaration, <w:document ...><w:body>
extern const std::string_view kDocumentTail;     // <w:sectPr/></w:body></w:document>
}  // namespace docx

// Text of one Markdown-escaped meeting text: a line beginning with "#", "-",
// "*", "+" or ">" gets a backslash in front, a line beginning with digits and
// "." or ")" gets one before that character; nothing else is escaped.
std::string EscapeMD(std::string_view s);
// Character data for XML: controls below U+0020 other than tab, LF and CR
// dropped, markup and white-space controls escaped, invalid UTF-8 bytes and
// non-characters U+FFFE/U+FFFF written as U+FFFD.
std::string EscapeXMLText(std::string_view s);
void AppendEscapedXMLText(std::string& out, std::string_view s);
// One WordprocessingML paragraph of one run in the given style.
std::string Paragraph(std::string_view style, std::string_view text);

}  // namespace parlox::exporter
