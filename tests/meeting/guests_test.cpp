/*
 * Checks the guest-list rules by their expected results. CleanGuests trims names and addresses,
 * lowercases addresses and merges duplicates, and it enforces an 80-character name limit and a
 * 200-guest limit. ValidEmail accepts only bare addresses. NameFromEmail makes a display name from
 * the part before the @. GuestNames lists distinct names in order, and ParseGuests reads pasted
 * calendar text. The G helper builds each Guest, and PrintTo lets gmock show one when an
 * expectation fails. The last test runs SetGuests on a real store in a temporary folder, showing
 * that a refused list leaves the stored guests as they were.
 */
#include "meeting/guests.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "meeting/store.h"
#include "support/temp_dir.h"

namespace parlox::meeting {

// Defined in Guest's own namespace so argument-dependent lookup finds it; failing ElementsAre or
// EXPECT_EQ checks then print name and email instead of raw bytes.
void PrintTo(const Guest& g, std::ostream* os) { *os << "{" << g.name << ", " << g.email << "}"; }

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The email defaults to empty, so G(name) stands for a name-only guest; tests compare whole Guest
// values.
Guest G(std::string name, std::string email = "") { return Guest{std::move(name), std::move(email)}; }

TEST(CleanGuestsTest, MergesDuplicates) {
  // The second entry's address comes back trimmed and lowercased, and the expectation keeps all
  // three entries in their order.
  auto r = CleanGuests({G("Ann"), G("Ann", " ANN@Example.COM "), G("ann")});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre(G("Ann"), G("Ann", "ann@example.com"), G("ann")));

  // Entries whose addresses differ only in case collapse into one guest. That guest takes the name
  // of the only entry with one before the address, with its blanks collapsed, and the later name
  // is dropped.
  r = CleanGuests(
      {G("", "lan.vu@vnu.edu.vn"), G("  Vũ   Thị Lan ", "LAN.VU@vnu.edu.vn"), G("Other", "lan.vu@vnu.edu.vn")});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre(G("Vũ Thị Lan", "lan.vu@vnu.edu.vn")));

  // An address whose domain has no dot is dropped while its guest's name stays. An entry with an
  // invalid address and no name, and one of blanks only, vanish entirely.
  r = CleanGuests({G("Hải", "hai@localhost"), G("", "not-an-address"), G(" ", " ")});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre(G("Hải")));

  // A name-only duplicate of a name-only guest is dropped.
  r = CleanGuests({G("Đỗ Hùng"), G("đỗ  hùng")});
  ASSERT_TRUE(r.has_value());
  // The first spelling is kept; the match ignores case and repeated blanks.
  EXPECT_THAT(*r, ElementsAre(G("Đỗ Hùng")));
}

TEST(CleanGuestsTest, Limits) {
  std::string eighty;
  // Each of these letters takes two bytes in UTF-8, so the name is 160 bytes but 80 code points:
  // the limit counts code points, and one more character fails.
  for (int i = 0; i < 80; ++i) eighty += "ư";
  EXPECT_TRUE(CleanGuests({G(eighty)}).has_value());
  auto long_name = CleanGuests({G(eighty + "x")});
  ASSERT_FALSE(long_name.has_value());
  // A guest name that is too long reports the same error as a speaker name.
  EXPECT_TRUE(long_name.error().SameAs(kErrSpeakerNameTooLong));

  std::vector<Guest> many;
  // 200 distinct addresses sit exactly at the limit.
  for (int i = 0; i < 200; ++i) many.push_back(G("", "guest" + std::to_string(i) + "@hanoi.vn"));
  EXPECT_TRUE(CleanGuests(many).has_value());
  many.push_back(G("", "GUEST0@hanoi.vn"));  // a duplicate does not count
  EXPECT_TRUE(CleanGuests(many).has_value());
  many.push_back(G("Mới"));
  // There are now 202 entries, 201 of them distinct once the case-insensitive duplicate merges, so
  // the count taken after merging exceeds 200.
  auto too_many = CleanGuests(many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_TRUE(too_many.error().SameAs(kErrTooManyGuests));
  EXPECT_EQ(too_many.error().Message(), "a meeting has at most 200 guests");
}

TEST(ValidEmailTest, BareAddressesOnly) {
  // Only a plain local@domain form passes. Display names, angle brackets, comments, quoted local
  // parts, blanks, leading, trailing or doubled dots, a second @, a domain without a dot, an
  // address literal, empty input and invalid UTF-8 all fail. Non-ASCII letters, plus signs and
  // apostrophes pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a@b.co", true},
      {"nguyen.van.an@fpt.com.vn", true},
      {"o'brien+tag@mail.example.org", true},
      {"nguyễn@ví-dụ.vn", true},
      {"a@b", false},
      {"Ann <a@b.co>", false},
      {"<a@b.co>", false},
      {"a@b.co (work)", false},
      {"\"a\"@b.co", false},
      {"a b@c.de", false},
      {"a..b@c.de", false},
      {".a@b.co", false},
      {"a.@b.co", false},
      {"a@b.co.", false},
      {"a@@b.co", false},
      {"a@b@c.co", false},
      {"a@[1.2.3.4]", false},
      {"", false},
      {"a@b.co\xff", false},
  };
  // The address is streamed into the failure message so the failing row is named.
  for (const auto& [addr, want] : cases) EXPECT_EQ(ValidEmail(addr), want) << addr;
}

TEST(NameFromEmailTest, LocalParts) {
  // The expected names drop a tag after a plus sign, split the rest at dots, hyphens and
  // underscores, and title-case each piece with Unicode case. Input without an @ is taken whole. A
  // mailbox word alone, any decimal digit, or only dots give an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"j.smith+news@example.com", "J Smith"},
      {"jean-luc.martin@example.fr", "Jean Luc Martin"},
      {"NGUYEN_VAN.an@fpt.com.vn", "Nguyen Van An"},
      {"nguyễn.thị.hằng@ví-dụ.vn", "Nguyễn Thị Hằng"},
      {"ĐẶNG.thái@x.vn", "Đặng Thái"},
      {"support@example.com", ""},
      {"Info@example.com", ""},
      {"info.team@example.com", "Info Team"},  // two pieces are no mailbox name
      {"an2@example.com", ""},
      {"an.٣@example.com", ""},  // any decimal digit
      {"...@example.com", ""},
      {"+tag@example.com", "+tag"},
      {"lan", "Lan"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(NameFromEmail(addr), want) << addr;
}

TEST(GuestNamesTest, DistinctInOrder) {
  // A guest without a name adds nothing. Names match ignoring case, so the lowercase repeat is
  // dropped and the first spelling kept.
  EXPECT_THAT(GuestNames({G("Bùi Tiến Dũng"), G("", "x@y.vn"), G("bùi tiến dũng", "b@y.vn"), G("Lý Hải")}),
              ElementsAre("Bùi Tiến Dũng", "Lý Hải"));
  EXPECT_THAT(GuestNames({}), IsEmpty());
}

// One table row: a label for SCOPED_TRACE, the pasted text, and the guests ParseGuests must
// return, in order.
struct ParseCase {
  std::string name;
  std::string text;
  std::vector<Guest> want;
};

TEST(ParseGuestsTest, CalendarPastes) {
  // Rows cover role words in parentheses, in brackets or after a dash, in either language and any
  // case. They check that a name joins the address line right after it only when the name has no
  // address yet and that line carries no name of its own. They also cover semicolon lists that
  // keep commas inside quoted names, mailto prefixes, CRLF endings and punctuation-only input.
  const std::vector<ParseCase> cases = {
      {"name with role, address on the next line",
       "Nguyễn Văn An (Organizer)\nan.nguyen@fpt.com.vn\n",
       {G("Nguyễn Văn An", "an.nguyen@fpt.com.vn")}},
      {"comma list with angle brackets and a mailbox address",
       "Trần, Bình <Binh.Tran@vnpt.vn>, info@congty.vn",
       {G("Trần"), G("Bình", "binh.tran@vnpt.vn"), G("", "info@congty.vn")}},
      {"Vietnamese role words lose their text like the English ones",
       "Nguyen Van A (chủ trì)\nLê Văn Tám [Người tổ chức] <tam.le@gov.vn>\nPhạm Thị Hoa - không bắt buộc\n"
       "Hoàng Yến (CHỦ TRÌ)\nJohn Smith (organiser)",
       {G("Nguyen Van A"), G("Lê Văn Tám", "tam.le@gov.vn"), G("Phạm Thị Hoa"), G("Hoàng Yến"), G("John Smith")}},
      {"role word inside a longer word stays",
       "Nguyễn Chủ Trình <trinh@x.vn>\nNoah Hosting <noah@x.vn>",
       {G("Nguyễn Chủ Trình", "trinh@x.vn"), G("Noah Hosting", "noah@x.vn")}},
      {"Google Calendar layout",
       "Nguyễn Văn An\nOrganizer\nan.nguyen@fpt.com.vn\nTrần Thị Bình\nbinh.tran@vnpt.vn\nYes\nMaybe\n",
       {G("Nguyễn Văn An", "an.nguyen@fpt.com.vn"), G("Trần Thị Bình", "binh.tran@vnpt.vn")}},
      {"Outlook list with semicolons keeps commas in names",
       "\"Nguyễn, An\" <an@x.vn>; Bình Lê <binh@x.vn>;;  mailto:hoa.do@x.vn ; ",
       {G("Nguyễn, An", "an@x.vn"), G("Bình Lê", "binh@x.vn"), G("Hoa Do", "hoa.do@x.vn")}},
      {"an address-only line does not join a guest that has one",
       "Lan <lan@x.vn>\nsupport@x.vn",
       {G("Lan", "lan@x.vn"), G("", "support@x.vn")}},
      {"joining applies once", "Minh\nminh@x.vn\nminh2@x.vn", {G("Minh", "minh@x.vn"), G("", "minh2@x.vn")}},
      {"a name made from the address does not keep it apart", "Minh\nquoc.bao@x.vn", {G("Minh", "quoc.bao@x.vn")}},
      {"an address with its own name does not join",
       "Minh\nBảo <quoc.bao@x.vn>",
       {G("Minh"), G("Bảo", "quoc.bao@x.vn")}},
      {"punctuation only is no name", " -- : () \n•\n, ,", {}},
      {"CRLF lines", "Ánh <anh@x.vn>\r\nBảo <bao@x.vn>\r\n", {G("Ánh", "anh@x.vn"), G("Bảo", "bao@x.vn")}},
      {"empty", "", {}},
  };
  for (const auto& tc : cases) {
    // Labels each failure with the row's name, since all rows share one loop.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ParseGuests(tc.text), tc.want);
  }
}

TEST(ParseGuestsTest, Limits) {
  std::string text;
  // There are 250 distinct addresses, and the letter before the number cycles a to z. Only the
  // first 200 are kept, in order: the last is index 199, whose letter is 'a' + 199 % 26 = 'a' + 17
  // = 'r'.
  for (int i = 0; i < 250; ++i) text += "khach" + std::string(1, 'a' + i % 26) + std::to_string(i) + "@hanoi.vn\n";
  auto guests = ParseGuests(text);
  ASSERT_EQ(guests.size(), 200u);
  EXPECT_EQ(guests.front().email, "khacha0@hanoi.vn");
  EXPECT_EQ(guests.back().email, "khachr199@hanoi.vn");

  std::string long_name;
  for (int i = 0; i < 81; ++i) long_name += "ơ";
  // A name over 80 code points makes the whole paste yield nothing, the valid first line included,
  // rather than a shortened list.
  EXPECT_THAT(ParseGuests("An <an@x.vn>\n" + long_name), IsEmpty());
  long_name.resize(long_name.size() - 2);  // 80 code points
  // At the limit both lines come back as separate guests; the name line does not join the guest
  // above, which already has an address.
  EXPECT_EQ(ParseGuests("An <an@x.vn>\n" + long_name).size(), 2u);
}

TEST(GuestStoreTest, SetGuestsCleansOrRefuses) {
  // The store lives in a temporary folder; Start gives a fresh meeting whose guests the test
  // replaces.
  test::TempDir dir("guests");
  auto store = NewStore((dir / "meetings").string()).value();
  auto id = store->Start("Họp", base::Time::NowUTC(), {}).value().id;

  // SetGuests cleans the list before saving it: blanks are collapsed, the duplicate address
  // merges, and the empty guest is dropped.
  ASSERT_TRUE(store->SetGuests(id, {G(" Lê  Lợi ", "LOI@x.vn"), G("", "loi@x.vn"), G("", "")}).has_value());
  EXPECT_THAT(store->Get(id).value().guests, ElementsAre(G("Lê Lợi", "loi@x.vn")));

  std::vector<Guest> many;
  for (int i = 0; i < 201; ++i) many.push_back(G("Khách " + std::to_string(i)));
  auto st = store->SetGuests(id, many);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(kErrTooManyGuests));
  // The refused list changed nothing on disk.
  EXPECT_THAT(store->Get(id).value().guests, ElementsAre(G("Lê Lợi", "loi@x.vn")));

  // An empty list is accepted and clears the guests.
  ASSERT_TRUE(store->SetGuests(id, {}).has_value());
  EXPECT_THAT(store->Get(id).value().guests, IsEmpty());
}

}  // namespace
}  // namespace parlox::meeting
