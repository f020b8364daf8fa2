/*
 * Checks how transcript lines turn into speaker keys and display labels. SpeakerKey reduces
 * numbered labels to their number and maps unlabeled mic or system lines to "me" or "others".
 * SpeakerNamer turns keys into labels from stored names, the user's name and custom wording, and
 * WithTranscript guesses which key is the user's. SpeakerStats counts lines per key, and
 * CleanSpeakerNames trims names and limits their length. A fixture then drives the store's
 * SetSpeakerNames, SetMeSpeaker and Namer on one meeting in a temporary folder.
 */
#include "meeting/speakers.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "meeting/store.h"
#include "support/temp_dir.h"

namespace parlox::meeting {
namespace {

namespace fs = std::filesystem;

// Sets only the fields the key and stats rules read; the default text is non-blank because lines
// with blank text are not counted.
Utterance Line(int64_t seq, std::string speaker, std::string source, std::string text = "xin chào") {
  Utterance u;
  u.seq = seq;
  u.speaker = std::move(speaker);
  u.source = std::move(source);
  u.text = std::move(text);
  return u;
}

TEST(SpeakerKeyTest, Labels) {
  struct Case {
    std::string speaker, source, want;
  };
  // An s, spk or speaker prefix (any case, then nothing, one blank or an underscore) followed by
  // up to three ASCII digits reduces to the number without leading zeros. Four digits, two blanks,
  // a hyphen or non-ASCII digits leave the trimmed text as the key. Without a label, mic gives
  // "me", system gives "others", and any other source gives no key.
  const std::vector<Case> cases = {
      {"Speaker 007", "", "7"},
      {"spk_0", "", "0"},
      {"S12", "", "12"},
      {"speaker_2", "", "2"},
      {"SPK 3", "mic", "3"},
      {"s4", "", "4"},
      {"  15 ", "", "15"},
      {"000", "", "0"},
      {"Speaker 1234", "", "Speaker 1234"},
      {"Alice", "", "Alice"},
      {" Nguyễn Văn Hùng ", "", "Nguyễn Văn Hùng"},
      {"Speaker  1", "", "Speaker  1"},  // two blanks are no numbered label
      {"speaker-1", "", "speaker-1"},
      {"١٢", "", "١٢"},  // Arabic-Indic digits are not \d
      {"", "system", "others"},
      {" \t", "mic", "me"},
      {"", "", ""},
      {"", "other", ""},
  };
  for (const auto& c : cases) {
    // The speaker is printed in brackets so leading and trailing blanks show in the failure
    // output.
    EXPECT_EQ(SpeakerKey(Line(1, c.speaker, c.source)), c.want) << "[" << c.speaker << "] " << c.source;
  }
}

TEST(SpeakerNamerTest, LabelRules) {
  // The default namer uses fixed English words for me and others and "Speaker N" for numbers,
  // passes other keys through unchanged, and leaves an empty key empty.
  SpeakerNamer plain;
  EXPECT_EQ(plain.Label("me"), "Me");
  EXPECT_EQ(plain.Label("others"), "Others");
  EXPECT_EQ(plain.Label("2"), "Speaker 2");
  EXPECT_EQ(plain.Label(""), "");
  EXPECT_EQ(plain.Label("Alice"), "Alice");

  SpeakerNamer n;
  n.me = "Phạm Minh Chính";
  n.me_key = "2";
  // me_key makes key 2 the user's, so both "2" and "me" show the user's name. Stored names are
  // trimmed, and a blank one falls back to the numbered label.
  n.names = {{"1", "  Lê Thị Thu Hà "}, {"3", "   "}};
  EXPECT_EQ(n.Label("2"), "Phạm Minh Chính");
  EXPECT_EQ(n.Label("me"), "Phạm Minh Chính");
  EXPECT_EQ(n.Label("1"), "Lê Thị Thu Hà");
  EXPECT_EQ(n.Label("3"), "Speaker 3");  // a blank name is no name
  EXPECT_TRUE(n.IsMe("2"));
  EXPECT_FALSE(n.IsMe(""));
  EXPECT_FALSE(n.IsMe("1"));

  n.names["me"] = "Anh Chính";  // a name stored for "me" wins over the user's name
  EXPECT_EQ(n.Label("me"), "Anh Chính");

  SpeakerNamer vi;
  // The wording holds the texts for me, others and numbered speakers, with %s taking the number.
  // Name runs SpeakerKey first, so "Speaker 03" becomes 3.
  vi.wording = {"Tôi", "Người khác", "Người nói %s"};
  EXPECT_EQ(vi.Label("me"), "Tôi");
  EXPECT_EQ(vi.Label("others"), "Người khác");
  EXPECT_EQ(vi.Label("12"), "Người nói 12");
  EXPECT_EQ(vi.Name(Line(1, "Speaker 03", "")), "Người nói 3");
}

// Speaker 1 with 10 lines (micCount from the microphone), speaker 2 with
// system lines only.
std::vector<Utterance> Transcript(int mic_count, int lines = 10) {
  std::vector<Utterance> out;
  int64_t seq = 1;
  for (int i = 0; i < lines; ++i) out.push_back(Line(seq++, "Speaker 1", i < mic_count ? "mic" : "system"));
  for (int i = 0; i < 5; ++i) out.push_back(Line(seq++, "Speaker 2", "system"));
  return out;
}

TEST(SpeakerNamerTest, DetectsTheUsersOwnSpeaker) {
  SpeakerNamer base;
  base.me = "Hoàng";
  // 8 of 10 mic lines is enough to guess the user's key, 7 of 10 is not, and 3 of 3 passes while 2
  // of 2 fails.
  EXPECT_EQ(base.WithTranscript(Transcript(8)).auto_me, "1");
  EXPECT_EQ(base.WithTranscript(Transcript(8)).Label("1"), "Hoàng");
  EXPECT_EQ(base.auto_me, "");  // the namer given is not changed
  EXPECT_EQ(base.WithTranscript(Transcript(7)).auto_me, "");
  EXPECT_EQ(base.WithTranscript(Transcript(2, 2)).auto_me, "");  // fewer than 3 lines
  EXPECT_EQ(base.WithTranscript(Transcript(3, 3)).auto_me, "1");

  auto two = Transcript(10);
  for (int i = 0; i < 4; ++i) two.push_back(Line(100 + i, "Speaker 3", "mic"));
  EXPECT_EQ(base.WithTranscript(two).auto_me, "");  // no guess between two

  // A key that already has a stored name, or a me_key chosen by hand, stops the guess.
  SpeakerNamer named = base;
  named.names = {{"1", "Bình"}};
  EXPECT_EQ(named.WithTranscript(Transcript(10)).auto_me, "");

  SpeakerNamer chosen = base;
  chosen.me_key = "2";
  EXPECT_EQ(chosen.WithTranscript(Transcript(10)).auto_me, "");

  // "me" lines never count as a candidate.
  std::vector<Utterance> mic_only;
  for (int i = 0; i < 5; ++i) mic_only.push_back(Line(i + 1, "", "mic"));
  EXPECT_EQ(base.WithTranscript(mic_only).auto_me, "");
}

TEST(SpeakerStatsTest, CountsLinesBySpeaker) {
  std::vector<Utterance> lines = {Line(3, "Speaker 2", "system"), Line(4, "", "mic"),
                                  Line(5, "spk_02", "mic"),       Line(6, "Speaker 2", "", "  "),  // blank text
                                  Line(7, "", "", "no key"),      Line(9, "", "mic")};
  // Seq 6 has blank text and seq 7 has no key, so neither counts. Key 2 gets seq 3 (system) and
  // seq 5 (mic), giving 2 lines with first_seq 3. "me" gets seq 4 and 9, both mic, giving
  // first_seq 4. The result comes out in that order.
  auto stats = SpeakerStats(lines);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0], (SpeakerStat{"2", 2, 1, 1, 3}));
  EXPECT_EQ(stats[1], (SpeakerStat{"me", 2, 2, 0, 4}));
  // Zero counts are left out of the JSON, so the "me" entry has no system field and the other has
  // no mic field.
  EXPECT_EQ(base::DumpJSON(ToJSON(stats[1])), R"({"key":"me","lines":2,"mic":2,"first_seq":4})");
  EXPECT_EQ(base::DumpJSON(ToJSON(SpeakerStat{"x", 1, 0, 1, 7})), R"({"key":"x","lines":1,"system":1,"first_seq":7})");
}

TEST(CleanSpeakerNamesTest, Rules) {
  // Keys and names are trimmed and inner whitespace, tabs included, collapsed. Entries with a
  // blank key or a blank name are dropped, and a no-break space counts as blank.
  auto ok = CleanSpeakerNames({{" 1 ", "  Trịnh   Công\tSơn "}, {"2", ""}, {" ", "x"}, {"3", " \u00a0 "}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"1", "Trịnh Công Sơn"}}));
  EXPECT_TRUE(CleanSpeakerNames({}).value().empty());

  // 80 code points pass (each "ễ" is 3 bytes), 81 fail.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "ễ";
  EXPECT_TRUE(CleanSpeakerNames({{"1", eighty}}).has_value());
  auto long_name = CleanSpeakerNames({{"1", eighty + "a"}});
  ASSERT_FALSE(long_name.has_value());
  EXPECT_TRUE(long_name.error().SameAs(kErrSpeakerNameTooLong));
  EXPECT_EQ(long_name.error().Message(), "a speaker name has at most 80 characters");
}

// Each test gets a fresh store in its own temporary folder with one started meeting; Doc rereads
// the meeting so checks see what was saved.
class SpeakerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = NewStore((dir_ / "meetings").string()).value();
    id_ = store_->Start("Họp giao ban", base::Time::NowUTC(), {}).value().id;
  }
  Meeting Doc() { return store_->Get(id_).value(); }

  test::TempDir dir_{"speakers"};
  std::shared_ptr<Store> store_;
  std::string id_;
};

TEST_F(SpeakerStoreTest, SetSpeakerNamesMergesAndCleans) {
  ASSERT_TRUE(store_->SetSpeakerNames(id_, {{"1", "  Đặng   Thái Sơn "}, {"2", "Vũ Thị Lan"}}).has_value());
  EXPECT_EQ(Doc().speakers, (std::map<std::string, std::string>{{"1", "Đặng Thái Sơn"}, {"2", "Vũ Thị Lan"}}));
  // Names merge into the stored map. An empty name removes its key, and the key is trimmed first,
  // so " 1 " removes key 1.
  ASSERT_TRUE(store_->SetSpeakerNames(id_, {{" 1 ", ""}}).has_value());
  EXPECT_EQ(Doc().speakers, (std::map<std::string, std::string>{{"2", "Vũ Thị Lan"}}));

  std::string too_long(81, 'a');
  // 81 ASCII letters exceed the limit, and the refused call leaves the map as it was.
  auto st = store_->SetSpeakerNames(id_, {{"3", too_long}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(kErrSpeakerNameTooLong));
  EXPECT_EQ(Doc().speakers, (std::map<std::string, std::string>{{"2", "Vũ Thị Lan"}}));

  ASSERT_TRUE(store_->SetSpeakerNames(id_, {{"2", ""}}).has_value());
  EXPECT_TRUE(Doc().speakers.empty());
  // An id with no meeting fails.
  EXPECT_FALSE(store_->SetSpeakerNames("0000000000000000", {{"1", "x"}}).has_value());
}

TEST_F(SpeakerStoreTest, SetMeSpeakerDropsTheKeysName) {
  ASSERT_TRUE(store_->SetSpeakerNames(id_, {{"2", "Lan"}}).has_value());
  // The key is trimmed. Making a key the user's removes its stored name, and an empty key clears
  // the choice.
  ASSERT_TRUE(store_->SetMeSpeaker(id_, " 2 ").has_value());
  auto m = Doc();
  EXPECT_EQ(m.me, "2");
  EXPECT_TRUE(m.speakers.empty());
  ASSERT_TRUE(store_->SetMeSpeaker(id_, "").has_value());
  EXPECT_EQ(Doc().me, "");
}

TEST_F(SpeakerStoreTest, NamerUsesTheLatestIdentity) {
  std::string name = "Ngô Bảo Châu";
  // The lambda reads name by reference each time Namer runs, so a later change shows without
  // saving anything. The meeting's own Namer, given an empty user name, falls back to "Me".
  store_->SetSelf([&] { return Self{name, {}, {}}; });
  ASSERT_TRUE(store_->SetMeSpeaker(id_, "1").has_value());
  auto m = Doc();
  EXPECT_EQ(store_->Namer(m).Label("1"), "Ngô Bảo Châu");
  name = "Châu";
  EXPECT_EQ(store_->Namer(m).Label("1"), "Châu");
  EXPECT_EQ(m.Namer("").Label("1"), "Me");
}

}  // namespace
}  // namespace parlox::meeting
