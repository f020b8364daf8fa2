#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/unicode.h"
#include "meeting/store.h"
#include "meeting/store_internal.h"
#include "meeting/transcript.h"
#include "meeting/transcript_index.h"

namespace parlox::meeting {

base::Result<Store::Impl::TranscriptRead> Store::Impl::OpenTranscript(std::string_view id, std::string_view name,
                                                                      TxIndex MeetingState::*index) {
  if (!ValidID(id)) return base::Fail(kErrNotFound);
  TranscriptRead read;
  read.state = State(id);
  read.lock = std::unique_lock(read.state->mu);
  auto f = PARLOX_TRY(OpenRead(id, name));
  if (!f) {
    read.lock.unlock();
    return read;
  }
  read.start_ns = base::Time::NowUTC().UnixNano();
  read.key = PARLOX_TRY(f->Stat());
  PARLOX_TRY(ValidateIndex((*read.state).*index, *f, read.key));
  read.file = std::move(*f);
  return read;
}

void Store::Impl::KeepEncoded(const std::string& id, const std::shared_ptr<MeetingState>& state) {
  std::lock_guard g(encoded_mu);
  std::erase_if(encoded_recent, [&](const auto& e) { return e.first == id; });
  encoded_recent.emplace(encoded_recent.begin(), id, state);
  for (size_t i = encoded_recent.size(); i-- > kEncodedMeetings;) {
    auto other = encoded_recent[i].second.lock();
    if (other) {
      std::unique_lock l(other->mu, std::try_to_lock);
      if (!l.owns_lock()) continue;
      other->live.encoded.reset();
      other->refined.encoded.reset();
    }
    encoded_recent.erase(encoded_recent.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void Store::OnAppend(std::function<void(std::string_view id)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->append_hook = std::move(hook);
}

base::Result<Utterance> Store::Append(std::string_view id, Utterance u, const std::function<bool()>& accept_after_end) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard g(impl_->hook_mu);
    hook = impl_->append_hook;
  }
  if (hook) hook(id);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  if (doc->ended_at && !(accept_after_end && accept_after_end())) return base::Fail(kErrNotActive);
  PARLOX_TRY(CheckUtterance(u));

  auto f = PARLOX_TRY(base::fs::File::OpenAppend(impl_->FileOf(id, kLiveTranscriptFile)));
  auto key = PARLOX_TRY(f.Stat());
  TxIndex& ix = held.state->live;
  PARLOX_TRY(ValidateIndex(ix, f, key));
  auto tail = PARLOX_TRY(ScanNew(ix, f, key, nullptr));
  if (ix.bad) return base::Fail(*ix.bad);

  int64_t last = std::max<int64_t>(0, ix.max_seq);
  std::string data;
  if (!tail.bytes.empty()) {
    if (tail.line) {
      // A whole line that lost its line feed: end it and count it.
      last = std::max(last, tail.line->seq);
      data.push_back('\n');
    } else {
      // The torn end of an interrupted write: drop it so that it never
      // becomes a bad line in the middle of the transcript.
      PARLOX_TRY(f.Truncate(tail.offset));
    }
  }
  u.seq = last + 1;
  if (u.at.IsZero()) u.at = base::Time::NowUTC();
  AppendUtterance(data, u);
  data.push_back('\n');
  PARLOX_TRY(f.Write(data));
  return u;
}

base::Result<TranscriptPage> Store::ReadSince(std::string_view id, int64_t cursor) {
  TranscriptPage page;
  page.cursor = cursor;
  auto live = PARLOX_TRY(impl_->OpenTranscript(id, kLiveTranscriptFile, &MeetingState::live));
  if (!live.file) return page;
  const auto& f = live.file;
  const auto& key = live.key;
  TxIndex& ix = live.state->live;

  int64_t cur = cursor;
  auto keep = [&](Utterance&& u) {
    if (u.seq > cur) {
      cur = u.seq;
      page.lines.push_back(std::move(u));
    }
  };
  // Lines already checked: those before the first rise above the cursor are
  // never kept, so reading starts there.
  const size_t first = FirstAbove(ix, cursor);
  int64_t from = first < ix.rises.size() ? ix.rises[first].first : ix.indexed;
  if (from < ix.indexed) {
    auto buf = PARLOX_TRY(f->ReadAt(from, static_cast<size_t>(ix.indexed - from)));
    std::string_view b = buf;
    size_t start = 0;
    while (start < b.size()) {
      size_t nl = b.find('\n', start);
      if (nl == std::string_view::npos) nl = b.size();
      std::string_view trimmed = base::TrimASCII(b.substr(start, nl - start), " \t\r\n");
      start = nl + 1;
      if (trimmed.empty()) continue;
      // Damaged lines were skipped when the part was checked.
      if (auto u = DecodeUtterance(trimmed)) keep(std::move(*u));
    }
  }
  // Lines written since: checked and read in one pass.
  LineSink sink = keep;
  auto tail = PARLOX_TRY(ScanNew(ix, *f, key, &sink));
  if (ix.bad) return base::Fail(*ix.bad);
  // An unterminated last line counts when it decodes; a torn one is skipped.
  if (tail.line) keep(std::move(*tail.line));
  page.cursor = cur;
  return page;
}

base::Result<SharedPage> Store::ReadSinceShared(std::string_view id, int64_t cursor) {
  SharedPage page;
  page.cursor = cursor;
  auto live = PARLOX_TRY(impl_->OpenTranscript(id, kLiveTranscriptFile, &MeetingState::live));
  if (!live.file) return page;
  const auto& f = live.file;
  const auto& key = live.key;
  const auto& state = live.state;
  TxIndex& ix = state->live;
  auto first_above = [cursor](const TxIndex& index) { return FirstAbove(index, cursor); };
  auto tail = PARLOX_TRY(ReadEncoded(ix, *f, key, live.start_ns, first_above));
  impl_->KeepEncoded(std::string(id), state);

  const auto& e = *ix.encoded;
  const size_t k = first_above(ix);
  page.kept = e.json;
  if (k < e.at.size()) page.json = std::string_view(*e.json).substr(e.at[k]);
  page.lines = e.at.size() - k;
  page.cursor = std::max(cursor, ix.max_seq);
  // An unterminated last line counts when it decodes; a torn one is skipped.
  if (tail.line && tail.line->seq > page.cursor) {
    if (page.lines) page.more.push_back(',');
    AppendUtterance(page.more, *tail.line);
    page.cursor = tail.line->seq;
    ++page.lines;
  }
  return page;
}

base::Result<EncodedPage> Store::ReadSinceJSON(std::string_view id, int64_t cursor, std::string& out) {
  auto page = PARLOX_TRY(ReadSinceShared(id, cursor));
  // Room for the caller's closing bytes too.
  out.reserve(out.size() + page.json.size() + page.more.size() + 256);
  out += page.json;
  out += page.more;
  return EncodedPage{page.lines, page.cursor};
}

base::Result<std::string> EncodeBatch(const std::vector<Utterance>& lines) {
  std::string data;
  int64_t seq = 0;
  for (const auto& line : lines) {
    PARLOX_TRY(CheckUtterance(line));
    Utterance u = line;
    u.seq = ++seq;
    AppendUtterance(data, u);
    data.push_back('\n');
  }
  return data;
}

base::Status Store::WriteBatchTranscript(std::string_view id, const std::vector<Utterance>& lines,
                                         const std::function<base::Status(Meeting&)>& change) {
  if (!ValidWriteID(id)) return base::Fail(kErrNotFound);
  auto held = PARLOX_TRY(impl_->Lock(id));
  auto doc = PARLOX_TRY(impl_->Load(id));
  const std::string data = PARLOX_TRY(EncodeBatch(lines));
  std::optional<Meeting> changed;
  if (change) {
    changed = *doc;
    PARLOX_TRY(change(*changed));
    changed->id = std::string(id);
  }
  if (changed && *changed != *doc) return impl_->WriteBatchAndDoc(id, *doc, *changed, data);
  // Written whole before anything changes; put in place in a rename that
  // needs no room, so a full disk stops the write before the file changes.
  auto transcript = PARLOX_TRY(base::fs::PreparedWrite::Prepare(impl_->FileOf(id, kBatchTranscriptFile), data, 0600));
  PARLOX_TRY(transcript.Commit());
  return {};
}

void Store::OnBatchTranscriptPlaced(std::function<base::Status(std::string_view id)> hook) {
  std::lock_guard g(impl_->hook_mu);
  impl_->batch_hook = std::move(hook);
}

base::Result<std::vector<Utterance>> Store::ReadBatchTranscript(std::string_view id) {
  auto f = PARLOX_TRY(impl_->OpenRead(id, kBatchTranscriptFile));
  if (!f) return std::vector<Utterance>{};
  auto text = PARLOX_TRY(f->ReadAll());
  return ParseLines(text);
}

base::Result<BestTranscript> Store::ReadBestTranscript(std::string_view id) {
  auto refined = ReadBatchTranscript(id);
  if (RefinedStands(refined)) return BestTranscript{std::move(*refined), TranscriptKind::kRefined};
  auto live = PARLOX_TRY(ReadSince(id, -1));
  return BestTranscript{std::move(live.lines), TranscriptKind::kLive};
}

base::Result<BatchPage> Store::ReadBatchShared(std::string_view id, int64_t cursor) {
  BatchPage page;
  page.cursor = cursor;
  auto read = PARLOX_TRY(impl_->OpenTranscript(id, kBatchTranscriptFile, &MeetingState::refined));
  if (!read.file) return page;
  TxIndex& ix = read.state->refined;
  // Every line is kept, so an answer may need any of them.
  auto tail =
      PARLOX_TRY(ReadEncoded(ix, *read.file, read.key, read.start_ns, [](const TxIndex&) { return size_t{0}; }));
  // An unterminated last line is a line like the others: kept when it
  // decodes, skipped when it is damaged.
  std::optional<Utterance> last = std::move(tail.line);
  impl_->KeepEncoded(std::string(id), read.state);

  const auto& e = *ix.encoded;
  page.kept = e.json;
  page.all_lines = e.at.size() + (last ? 1 : 0);
  if (ix.rising && (!last || last->seq > ix.max_seq)) {
    // Numbered in order (as this store writes them): the lines above the
    // cursor are the kept lines from the first of them on.
    const size_t k = FirstAbove(ix, cursor);
    if (k < e.at.size()) {
      page.json = std::string_view(*e.json).substr(e.at[k]);
      page.lines = e.at.size() - k;
      page.cursor = ix.max_seq;
    }
  } else {
    // Numbered otherwise (written by hand): each line above the cursor, in
    // file order, copied.
    const std::string_view json = *e.json;
    for (size_t j = 0; j < e.at.size(); ++j) {
      if (ix.rises[j].second <= cursor) continue;
      const size_t end = j + 1 < e.at.size() ? e.at[j + 1] - 1 : json.size();
      if (page.lines++) page.more.push_back(',');
      page.more.append(json.substr(e.at[j], end - e.at[j]));
      page.cursor = ix.rises[j].second;
    }
  }
  if (last && last->seq > cursor) {
    if (page.lines++) page.more.push_back(',');
    AppendUtterance(page.more, *last);
    page.cursor = last->seq;
  }
  return page;
}

}  // namespace parlox::meeting
