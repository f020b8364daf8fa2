// Plain-text and Markdown renderings.
#include "base/unicode.h"
#include "export/document.h"

namespace parlox::exporter {

namespace {

const LabelTable kEnglish = {"Summary", "Decisions", "Action items", "Notes", "Transcript", "Participants",
                             "Project", "Tags",      "Duration",     "done",  "Owner",      "Due"};
const LabelTable kVietnamese = {"Tóm tắt", "Quyết định", "Việc cần làm", "Ghi chú", "Bản chép lời",    "Người tham dự",
                                "Dự án",   "Thẻ",        "Thời lượng",   "đã xong", "Người thực hiện", "Hạn"};

void AppendRepeated(std::string& b, char c, std::string_view of) { b.append(base::RuneCount(of), c); }

// "Title\n=====\n" style heading: the underline has one mark per code point.
void AppendUnderlined(std::string& b, std::string_view text, char mark) {
  b += text;
  b += '\n';
  AppendRepeated(b, mark, text);
  b += '\n';
}

bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }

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
    if (i > 0 && i < line.size() && (line[i] == '.' || line[i] == ')')) {
      b += line.substr(0, i);
      b += '\\';
      b += line.substr(i);
      return;
    }
  }
  b += line;
}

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
  size_t n = 256 + d.Title.size() * 2 + d.Summary.size();
  for (const MetaLine& m : d.Meta) n += m.Label.size() + m.Value.size() + 8;
  for (const Decision& x : d.Decisions) n += x.Text.size() + x.Scope.size() + 8;
  for (const Action& a : d.Actions) n += a.Text.size() + a.Owner.size() + a.Due.size() + 64;
  for (const std::string& x : d.Notes) n += x.size() + 4;
  for (const Group& g : d.Groups) {
    n += g.Speaker.size() + 8;
    for (const Line& l : g.Lines) n += l.Offset.size() + l.Text.size() + l.Translated.size() + 12;
  }
  return n + n / 16;
}

}  // namespace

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
  AppendUnderlined(b, Title, '=');
  for (const MetaLine& m : Meta) {
    b += '\n';
    if (!m.Label.empty()) {
      b += m.Label;
      b += ": ";
    }
    b += m.Value;
  }
  WriteTextSections(b);
  b += '\n';
  return b;
}

void Document::WriteTextSections(std::string& b) const {
  auto heading = [&](size_t label) {
    b += "\n\n";
    AppendUnderlined(b, Labels[label], '-');
  };
  if (!Summary.empty()) {
    heading(kLabelSummary);
    b += '\n';
    b += Summary;
  }
  if (!Decisions.empty()) {
    heading(kLabelDecisions);
    for (const Decision& d : Decisions) {
      b += "\n- ";
      b += d.Text;
      if (!d.Scope.empty()) {
        b += " (";
        b += d.Scope;
        b += ')';
      }
    }
  }
  if (!Actions.empty()) {
    heading(kLabelActions);
    for (const Action& a : Actions) {
      b += "\n- ";
      b += a.Text;
      if (!a.Owner.empty()) {
        b += " — ";
        b += Labels[kLabelOwner];
        b += ": ";
        b += a.Owner;
      }
      if (!a.Due.empty()) {
        b += " — ";
        b += Labels[kLabelDue];
        b += ": ";
        b += a.Due;
      }
      if (a.Done) {
        b += " (";
        b += Labels[kLabelDone];
        b += ')';
      }
    }
  }
  if (!Notes.empty()) {
    heading(kLabelNotes);
    for (const std::string& n : Notes) {
      b += "\n- ";
      b += n;
    }
  }
  if (!Groups.empty()) {
    heading(kLabelTranscript);
    for (size_t gi = 0; gi < Groups.size(); ++gi) {
      const Group& g = Groups[gi];
      if (gi > 0) b += '\n';
      if (!g.Speaker.empty()) {
        b += '\n';
        b += g.Speaker;
        b += '\n';
      }
      for (const Line& l : g.Lines) {
        b += "\n[";
        b += l.Offset;
        b += "] ";
        b += l.Text;
        if (!l.Translated.empty()) {
          b += "\n  ";
          b += l.Translated;
        }
      }
    }
  }
}

std::string Document::Markdown() const {
  std::string b;
  b.reserve(EstimatedSize(*this));
  b += "# ";
  AppendEscapedMD(b, Title);
  b += '\n';
  for (size_t i = 0; i < Meta.size(); ++i) {
    const MetaLine& m = Meta[i];
    b += '\n';
    if (!m.Label.empty()) {
      AppendEscapedMD(b, m.Label);
      b += ": ";
    }
    AppendEscapedMD(b, m.Value);
    if (i + 1 < Meta.size()) b += "  ";
  }
  WriteMarkdownSections(b);
  b += '\n';
  return b;
}

void Document::WriteMarkdownSections(std::string& b) const {
  auto heading = [&](size_t label) {
    b += "\n\n## ";
    b += Labels[label];
    b += '\n';
  };
  if (!Summary.empty()) {
    heading(kLabelSummary);
    b += '\n';
    AppendEscapedMD(b, Summary);
  }
  if (!Decisions.empty()) {
    heading(kLabelDecisions);
    for (const Decision& d : Decisions) {
      b += "\n- ";
      AppendEscapedMD(b, d.Text);
      if (!d.Scope.empty()) {
        b += " (";
        AppendEscapedMD(b, d.Scope);
        b += ')';
      }
    }
  }
  if (!Actions.empty()) {
    heading(kLabelActions);
    for (const Action& a : Actions) {
      b += a.Done ? "\n- [x] " : "\n- [ ] ";
      AppendEscapedMD(b, a.Text);
      if (!a.Owner.empty()) {
        b += " — **";
        b += Labels[kLabelOwner];
        b += ":** ";
        AppendEscapedMD(b, a.Owner);
      }
      if (!a.Due.empty()) {
        b += " — **";
        b += Labels[kLabelDue];
        b += ":** ";
        AppendEscapedMD(b, a.Due);
      }
    }
  }
  if (!Notes.empty()) {
    heading(kLabelNotes);
    for (const std::string& n : Notes) {
      b += "\n- ";
      AppendEscapedMD(b, n);
    }
  }
  if (!Groups.empty()) {
    heading(kLabelTranscript);
    for (size_t gi = 0; gi < Groups.size(); ++gi) {
      const Group& g = Groups[gi];
      if (gi > 0) b += '\n';
      if (!g.Speaker.empty()) {
        b += "\n**";
        AppendEscapedMD(b, g.Speaker);
        b += "**\n";
      }
      b += '\n';
      bool first = true;
      auto piece = [&] {
        if (!first) b += "  \n";
        first = false;
      };
      for (const Line& l : g.Lines) {
        piece();
        b += '[';
        b += l.Offset;
        b += "] ";
        AppendEscapedMD(b, l.Text);
        if (!l.Translated.empty()) {
          piece();
          b += '*';
          AppendEscapedMD(b, l.Translated);
          b += '*';
        }
      }
    }
  }
}

}  // namespace parlox::exporter
