// Plain-text and Markdown renderings.
#include "base/unicode.h"
#include "export/document.h"

namespace parlox::exporter {

namespace {

// Sections read entries by index through the kLabel* constants, so both tables must list the same
// labels in the same order.
const LabelTable kEnglish = {"Summary", "Decisions", "Action items", "Notes", "Transcript", "Participants",
                             "Project", "Tags",      "Duration",     "done",  "Owner",      "Due"};
const LabelTable kVietnamese = {"Tóm tắt", "Quyết định", "Việc cần làm", "Ghi chú", "Bản chép lời",    "Người tham dự",
                                "Dự án",   "Thẻ",        "Thời lượng",   "đã xong", "Người thực hiện", "Hạn"};

// Counts code points, not bytes, so an underline for "Tóm tắt" gets 7 marks rather than one per
// UTF-8 byte.
void AppendRepeated(std::string& b, char c, std::string_view of) { b.append(base::RuneCount(of), c); }

// "Title\n=====\n" style heading: the underline has one mark per code point.
void AppendUnderlined(std::string& b, std::string_view text, char mark) {
  b += text;
  b += '\n';
  AppendRepeated(b, mark, text);
  b += '\n';
}

bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }

// Escapes what would start a Markdown block at the head of one line: a heading, quote or bullet
// marker gets a backslash in front, and an ordered-list number gets one before its "." or ")".
void AppendEscapedMDLine(std::string& b, std::string_view line) {
  if (!line.empty()) {
    switch (line[0]) {
      case '#':
      case '-':
      case '*':
      case '+':
      case '>':
        b += '\\';
        b += line;
        return;
      default: break;
    }
    size_t i = 0;
    while (i < line.size() && IsDigitASCII(line[i])) ++i;
    // Only digits followed by "." or ")" count: "12. item" becomes "12\. item", while "123" or
    // "12a" are left as they are.
    if (i > 0 && i < line.size() && (line[i] == '.' || line[i] == ')')) {
      b += line.substr(0, i);
      b += '\\';
      b += line.substr(i);
      return;
    }
  }
  b += line;
}

// Escapes line by line, so a marker right after a newline inside a value is caught too; a trailing
// newline yields an empty last line that is appended unchanged.
void AppendEscapedMD(std::string& b, std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    AppendEscapedMDLine(b, s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    b += '\n';
    start = nl + 1;
  }
}

// A rough size of a rendering, to allocate the output once.
size_t EstimatedSize(const Document& d) {
  // The title counts twice because the text rendering also writes its underline, which is never
  // longer in bytes than the title.
  size_t n = 256 + d.title.size() * 2 + d.summary.size();
  for (const MetaLine& m : d.meta) n += m.label.size() + m.value.size() + 8;
  for (const Decision& x : d.decisions) n += x.text.size() + x.scope.size() + 8;
  for (const Action& a : d.actions) n += a.text.size() + a.owner.size() + a.due.size() + 64;
  for (const std::string& x : d.notes) n += x.size() + 4;
  for (const Group& g : d.groups) {
    n += g.speaker.size() + 8;
    for (const Line& l : g.lines) n += l.offset.size() + l.text.size() + l.translated.size() + 12;
  }
  // One sixteenth more as slack, e.g. an estimate of 1600 bytes reserves 1700.
  return n + n / 16;
}

}  // namespace

// Only the exact "vi" selects Vietnamese; "", "VI" and every other value get English.
const LabelTable& LabelsFor(std::string_view lang) { return lang == "vi" ? kVietnamese : kEnglish; }

std::string EscapeMD(std::string_view s) {
  std::string b;
  b.reserve(s.size() + 4);
  AppendEscapedMD(b, s);
  return b;
}

std::string Document::Text() const {
  std::string b;
  b.reserve(EstimatedSize(*this));
  AppendUnderlined(b, title, '=');
  for (const MetaLine& m : meta) {
    b += '\n';
    // A meta line with an empty label is written as its value alone, with no ": ".
    if (!m.label.empty()) {
      b += m.label;
      b += ": ";
    }
    b += m.value;
  }
  WriteTextSections(b);
  b += '\n';
  return b;
}

void Document::WriteTextSections(std::string& b) const {
  // The two newlines leave a blank line between the previous section and each underlined heading.
  auto heading = [&](size_t label) {
    b += "\n\n";
    AppendUnderlined(b, labels[label], '-');
  };
  if (!summary.empty()) {
    heading(kLabelSummary);
    b += '\n';
    b += summary;
  }
  if (!decisions.empty()) {
    heading(kLabelDecisions);
    for (const Decision& d : decisions) {
      b += "\n- ";
      b += d.text;
      if (!d.scope.empty()) {
        b += " (";
        b += d.scope;
        b += ')';
      }
    }
  }
  if (!actions.empty()) {
    heading(kLabelActions);
    for (const Action& a : actions) {
      b += "\n- ";
      b += a.text;
      if (!a.owner.empty()) {
        b += " — ";
        b += labels[kLabelOwner];
        b += ": ";
        b += a.owner;
      }
      if (!a.due.empty()) {
        b += " — ";
        b += labels[kLabelDue];
        b += ": ";
        b += a.due;
      }
      if (a.done) {
        b += " (";
        b += labels[kLabelDone];
        b += ')';
      }
    }
  }
  if (!notes.empty()) {
    heading(kLabelNotes);
    for (const std::string& n : notes) {
      b += "\n- ";
      b += n;
    }
  }
  if (!groups.empty()) {
    heading(kLabelTranscript);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      const Group& g = groups[gi];
      // A blank line separates consecutive speaker groups; a group without a speaker shows only
      // its timestamped lines.
      if (gi > 0) b += '\n';
      if (!g.speaker.empty()) {
        b += '\n';
        b += g.speaker;
        b += '\n';
      }
      for (const Line& l : g.lines) {
        b += "\n[";
        b += l.offset;
        b += "] ";
        b += l.text;
        // The translation goes on its own line, indented two spaces under the line it translates.
        if (!l.translated.empty()) {
          b += "\n  ";
          b += l.translated;
        }
      }
    }
  }
}

std::string Document::Markdown() const {
  std::string b;
  b.reserve(EstimatedSize(*this));
  b += "# ";
  AppendEscapedMD(b, title);
  b += '\n';
  for (size_t i = 0; i < meta.size(); ++i) {
    const MetaLine& m = meta[i];
    b += '\n';
    if (!m.label.empty()) {
      AppendEscapedMD(b, m.label);
      b += ": ";
    }
    AppendEscapedMD(b, m.value);
    // Two trailing spaces are a Markdown hard line break, keeping meta lines on separate lines of
    // one paragraph; the last one has none because a section heading follows.
    if (i + 1 < meta.size()) b += "  ";
  }
  WriteMarkdownSections(b);
  b += '\n';
  return b;
}

void Document::WriteMarkdownSections(std::string& b) const {
  auto heading = [&](size_t label) {
    b += "\n\n## ";
    b += labels[label];
    b += '\n';
  };
  if (!summary.empty()) {
    heading(kLabelSummary);
    b += '\n';
    AppendEscapedMD(b, summary);
  }
  if (!decisions.empty()) {
    heading(kLabelDecisions);
    for (const Decision& d : decisions) {
      b += "\n- ";
      AppendEscapedMD(b, d.text);
      if (!d.scope.empty()) {
        b += " (";
        AppendEscapedMD(b, d.scope);
        b += ')';
      }
    }
  }
  if (!actions.empty()) {
    heading(kLabelActions);
    for (const Action& a : actions) {
      // Action items become task-list checkboxes, so completion shows as [x] instead of the done
      // label used in plain text.
      b += a.done ? "\n- [x] " : "\n- [ ] ";
      AppendEscapedMD(b, a.text);
      if (!a.owner.empty()) {
        b += " — **";
        b += labels[kLabelOwner];
        b += ":** ";
        AppendEscapedMD(b, a.owner);
      }
      if (!a.due.empty()) {
        b += " — **";
        b += labels[kLabelDue];
        b += ":** ";
        AppendEscapedMD(b, a.due);
      }
    }
  }
  if (!notes.empty()) {
    heading(kLabelNotes);
    for (const std::string& n : notes) {
      b += "\n- ";
      AppendEscapedMD(b, n);
    }
  }
  if (!groups.empty()) {
    heading(kLabelTranscript);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      const Group& g = groups[gi];
      if (gi > 0) b += '\n';
      if (!g.speaker.empty()) {
        b += "\n**";
        AppendEscapedMD(b, g.speaker);
        b += "**\n";
      }
      b += '\n';
      bool first = true;
      // Puts a hard break ("  \n") before every piece but the first in a group, so each line and
      // each italic translation shows on its own line within one paragraph.
      auto piece = [&] {
        if (!first) b += "  \n";
        first = false;
      };
      for (const Line& l : g.lines) {
        piece();
        b += '[';
        b += l.offset;
        b += "] ";
        AppendEscapedMD(b, l.text);
        if (!l.translated.empty()) {
          piece();
          b += '*';
          AppendEscapedMD(b, l.translated);
          b += '*';
        }
      }
    }
  }
}

}  // namespace parlox::exporter
