// A meeting library in a temporary directory with one richly filled meeting:
// Vietnamese title and names, a project and tags, guests, decisions, action
// items, notes, an analysis naming people, and both a refined and a live
// transcript.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "export/proc.h"
#include "meeting/meeting.h"
#include "meeting/store.h"
#include "tools/tools.h"

namespace parlox::exporter::testing {

// Builds an utterance timed offset_s seconds after a fixed instant. AddRichMeeting passes that
// same instant to Start, so each offset reads as time into the meeting: 3730, for example, lands 1
// h 2 min 10 s in. Translation and source default to empty.
inline meeting::Utterance Utt(int64_t offset_s, std::string speaker, std::string text, std::string translated = "",
                              std::string source = "") {
  meeting::Utterance u;
  u.at = base::Time::FromCivil(2026, 3, 5, 14, 7, 9, 0, 0).Add(std::chrono::seconds(offset_s));
  u.speaker = std::move(speaker);
  u.text = std::move(text);
  u.translated = std::move(translated);
  u.source = std::move(source);
  return u;
}

// The batch transcript mixes several speaker forms (a full label, a bare number, a short tag,
// none), whitespace-only text and translation, texts that begin with list or numbering markers,
// lines told apart only by source, and one line past the hour mark.
inline std::vector<meeting::Utterance> RefinedLines() {
  return {
      Utt(5, "Speaker 1", "Chào mọi người, bắt đầu nhé.", "Hello everyone, let's start."),
      Utt(9, "Speaker 1", " Hôm nay bàn về quý 3. ", "  "),
      Utt(20, "2", "   "),
      Utt(31, "2", "Em đồng ý.", "I agree."),
      Utt(45, "S3", "1. Về ngân sách thì ổn."),
      Utt(62, "", "Tôi sẽ gửi báo giá.", "", "mic"),
      Utt(70, "", "- Âm thanh từ máy tính.", "", "system"),
      Utt(3730, "4", "Người nói mới ở cuối buổi.", "A new speaker at the end."),
      Utt(3790, "Speaker 1", "Cảm ơn, kết thúc."),
  };
}

// Two speakerless lines from different sources, appended one at a time as the live transcript.
inline std::vector<meeting::Utterance> LiveLines() {
  return {
      Utt(4, "", "bản ghi trực tiếp thứ nhất", "", "mic"),
      Utt(12, "", "bản ghi trực tiếp thứ hai", "", "system"),
  };
}

// Maps speaker labels to people, with one entry whose speaker is empty and one whose name is
// empty; label "2" gets a different name here from the one doc.speakers gives it.
inline constexpr std::string_view kAnalysisJSON = R"({
  "version": 1,
  "summary": "ignored",
  "people": [
    {"key": "person:nguyen-van-an", "name": "Nguyễn Văn An", "speaker": "Speaker 1"},
    {"key": "person:tran-thi-binh", "name": "Trần Thị Bình", "speaker": "2"},
    {"key": "person:le-hoang", "name": "Lê Hoàng", "speaker": ""},
    {"key": "person:nobody", "name": "", "speaker": "4"}
  ]
})";

// Members are built in declaration order and destroyed in reverse. So dir exists before the
// constructor body builds a path from it, and it outlives store and surface.
struct Library {
  TempDir dir;
  std::shared_ptr<meeting::Store> store;
  std::unique_ptr<tools::Surface> surface;

  Library() {
    auto s = meeting::NewStore((dir.path / "meetings").string());
    // On failure the test is marked failed but goes on, and store and surface stay null.
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    store = *s;
    surface = std::make_unique<tools::Surface>(store);
  }

  // The rich meeting; returns its id.
  std::string AddRichMeeting(bool refined = true, bool live = true, bool analysis = true) {
    auto m = store->Start("Họp kế hoạch Quý 3 — Đà Nẵng!", base::Time::FromCivil(2026, 3, 5, 14, 7, 9, 0, 0), {});
    EXPECT_TRUE(m.has_value());
    const std::string id = m->id;
    // Live lines go in before the batch transcript, so with both flags set the meeting holds both
    // transcripts.
    if (live) {
      for (auto u : LiveLines()) EXPECT_TRUE(store->Append(id, u).has_value());
    }
    if (refined) {
      EXPECT_TRUE(store->WriteBatchTranscript(id, RefinedLines()).has_value());
    }
    if (analysis) {
      EXPECT_TRUE(store->WriteAnalysis(id, kAnalysisJSON).has_value());
    }
    // Tags, action-item statuses, summary and notes carry uneven spacing, mixed case ("done" and
    // "Done"), a whitespace-only note and Markdown-like line starts.
    auto st = store->UpdateDoc(id, [](meeting::Meeting& doc) -> base::Status {
      // One hour, 31 minutes and 21 seconds after the start.
      doc.ended_at = base::Time::FromCivil(2026, 3, 5, 15, 38, 30, 0, 0);
      doc.tags = {"project:Dự án  Sao Mai", "khách hàng", "q3"};
      doc.speakers = {{"3", "Phạm Minh Châu"}, {"2", "Bình (chị)"}};
      doc.guests = {{"Khách Mời", "khach@example.com"}};
      doc.decisions = {{"Chốt ngày phát hành 15/4", "toàn dự án"}, {"1. Ưu tiên bản di động", ""}};
      doc.action_items = {{"Gửi báo giá", "Nguyễn Văn An", "2026-03-12", "done"},
                          {"# Cập nhật tài liệu", "", "thứ Sáu", "open"},
                          {"Rà soát hợp đồng", "Bình", "", "Done"}};
      doc.summary = "  Nhóm thống nhất kế hoạch quý 3.\n- Phát hành ngày 15/4.\n\n> Cần thêm kiểm thử.  \n";
      doc.notes = {"  - Nhớ mời khách hàng  ", "   ", "Ghi chú *quan trọng*"};
      return {};
    });
    // The streamed message is only built when the check fails, so error() is read only when there
    // is one.
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return id;
  }
};

}  // namespace parlox::exporter::testing
