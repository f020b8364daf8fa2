/*
 * Builds the sample meeting and stores it. SampleUtterance stamps each line relative to one fixed
 * start, the transcript functions and the analysis JSON supply the content, SampleLibrary opens a
 * store under its temporary directory, and AddRichMeeting writes the meeting through that store.
 * AddRichMeeting relies on the constructor having set store.
 */
#include "support/sample_meeting.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/time.h"

namespace parlox::test {

meeting::Utterance SampleUtterance(int64_t offset_s, std::string speaker, std::string text, std::string translated,
                                   std::string source) {
  meeting::Utterance u;
  // Each time is the fixed start plus offset_s: offset 3730 gives 15:09:19, and offset 3790, the
  // last refined line, gives 15:10:19.
  u.at = base::Time::FromCivil(2026, 3, 5, 14, 7, 9, 0, 0).Add(std::chrono::seconds(offset_s));
  u.speaker = std::move(speaker);
  u.text = std::move(text);
  u.translated = std::move(translated);
  u.source = std::move(source);
  return u;
}

// Lines are in time order, with speakers written as "Speaker 1", "2", "S3", "4" or empty; the
// empty ones carry a source instead.
std::vector<meeting::Utterance> SampleRefinedLines() {
  return {
      SampleUtterance(5, "Speaker 1", "Chào mọi người, bắt đầu nhé.", "Hello everyone, let's start."),
      SampleUtterance(9, "Speaker 1", " Hôm nay bàn về quý 3. ", "  "),
      SampleUtterance(20, "2", "   "),
      SampleUtterance(31, "2", "Em đồng ý.", "I agree."),
      SampleUtterance(45, "S3", "1. Về ngân sách thì ổn."),
      SampleUtterance(62, "", "Tôi sẽ gửi báo giá.", "", "mic"),
      SampleUtterance(70, "", "- Âm thanh từ máy tính.", "", "system"),
      SampleUtterance(3730, "4", "Người nói mới ở cuối buổi.", "A new speaker at the end."),
      SampleUtterance(3790, "Speaker 1", "Cảm ơn, kết thúc."),
  };
}

std::vector<meeting::Utterance> SampleLiveLines() {
  return {
      SampleUtterance(4, "", "bản ghi trực tiếp thứ nhất", "", "mic"),
      SampleUtterance(12, "", "bản ghi trực tiếp thứ hai", "", "system"),
  };
}

// The speaker labels "Speaker 1", "2" and "4" match labels used in the refined transcript, so the
// people can be tied to its lines.
const std::string_view kSampleAnalysisJSON = R"({
  "version": 1,
  "summary": "ignored",
  "people": [
    {"key": "person:nguyen-van-an", "name": "Nguyễn Văn An", "speaker": "Speaker 1"},
    {"key": "person:tran-thi-binh", "name": "Trần Thị Bình", "speaker": "2"},
    {"key": "person:le-hoang", "name": "Lê Hoàng", "speaker": ""},
    {"key": "person:nobody", "name": "", "speaker": "4"}
  ]
})";

SampleLibrary::SampleLibrary() {
  // The store lives under dir/meetings. dir is declared before store and surface, so the directory
  // exists before them and is removed only after both are destroyed.
  auto s = meeting::NewStore((dir / "meetings").string());
  // On failure the test is marked failed but construction still completes, leaving store and
  // surface null.
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return;
  }
  store = *s;
  // The surface shares the same store, so it sees the meeting that AddRichMeeting writes later.
  surface = std::make_unique<tools::Surface>(store);
}

std::string SampleLibrary::AddRichMeeting(bool refined, bool live, bool analysis) {
  // The meeting starts at the same civil time SampleUtterance counts from, so line offsets are
  // seconds into the meeting.
  auto m = store->Start("Họp kế hoạch Quý 3 — Đà Nẵng!", base::Time::FromCivil(2026, 3, 5, 14, 7, 9, 0, 0), {});
  EXPECT_TRUE(m.has_value());
  const std::string id = m->id;
  if (live) {
    // Live lines are appended one at a time, before the refined transcript is written as a single
    // batch.
    for (const auto& u : SampleLiveLines()) EXPECT_TRUE(store->Append(id, u).has_value());
  }
  if (refined) {
    EXPECT_TRUE(store->WriteBatchTranscript(id, SampleRefinedLines()).has_value());
  }
  if (analysis) {
    EXPECT_TRUE(store->WriteAnalysis(id, kSampleAnalysisJSON).has_value());
  }
  auto st = store->UpdateDoc(id, [](meeting::Meeting& doc) -> base::Status {
    // 15:38:30 is 5481 s after the start, after the last refined line at 3790 s.
    doc.ended_at = base::Time::FromCivil(2026, 3, 5, 15, 38, 30, 0, 0);
    // The tags, summary and notes deliberately contain padding, blank entries, markdown marks,
    // numbering and mixed case (for example "done" and "Done"), so readers of the document meet
    // each of these cases.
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
  // A failed update is reported, but the id is still returned, so the caller can go on.
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return id;
}

}  // namespace parlox::test
