// Bundles and sync passes between real meeting stores and the fake cloud service over TLS.
#include "cloudsync/sync.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/digest.h"
#include "base/random.h"
#include "cloudsync/bundle.h"
#include "e2ee/e2ee.h"
#include "e2ee/scripted_random.h"
#include "fakes/fake_cloud.h"
#include "meeting/store.h"
#include "support/build_paths.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/sanitizer.h"
#include "support/strict.h"
#include "support/temp_dir.h"

namespace parlox::cloudsync {
namespace {

namespace fs = std::filesystem;
using fakes::FakeCloud;

const fs::path kGolden = fs::path(test::build::kE2eeTestdata) / "account.golden";

std::map<std::string, std::string> GoldenRows() {
  std::map<std::string, std::string> rows;
  std::istringstream in(test::ReadFile(kGolden));
  std::string k, v;
  while (in >> k >> v) rows[k] = v;
  return rows;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The sealed two-file bundle, cross-checked with an independent implementation (make_golden.py).
TEST(Bundle, GoldenBytesAndSealedBlob) {
  const auto rows = GoldenRows();
  const Files files = {{"utterances.jsonl", "{\"seq\":1,\"text\":\"hello\"}\n"},
                       {"meeting.md", "---\ntitle: Golden\n---\n"}};
  EXPECT_EQ(base::HexEncode(MarshalBundle(files)), rows.at("bundle"));
  EXPECT_EQ(ContentChecksum(files), rows.at("bundle_checksum"));
  auto master = e2ee::SecretBytes::Copy(Unhex(rows.at("master_key")));
  ASSERT_TRUE(master);
  // The stream position after the account's secrets (32 + 16 + 24 + 25 + 16 + 24 bytes).
  test::ScriptedRandom rnd(137);
  auto sealed = EncryptMeetingBundle(*master, "0123456789abcdef", files, rnd);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(base::HexEncode(sealed->blob), rows.at("bundle_blob"));
  EXPECT_EQ(sealed->checksum, base::SHA256Hex(sealed->blob));
  auto opened = DecryptMeetingBundle(*master, "0123456789abcdef", sealed->blob);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, files);
  // Another meeting's key does not open it.
  auto other = DecryptMeetingBundle(*master, "0123456789abcdee", sealed->blob);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::IsError(other.error(), e2ee::kErrUnwrapFailed));
  EXPECT_EQ(MarshalBundle({}), "");
  EXPECT_EQ(UnmarshalBundle("")->size(), 0u);
}

TEST(Bundle, MalformedPlainBundles) {
  const std::string good = MarshalBundle({{"meeting.md", "abc"}});
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"cut in the name length", good.substr(0, 2), "cloudsync: truncated bundle"},
      {"cut in the name", good.substr(0, 6), "cloudsync: truncated bundle"},
      {"cut in the data length", good.substr(0, 16), "cloudsync: truncated bundle"},
      {"cut in the data", good.substr(0, good.size() - 1), "cloudsync: truncated bundle"},
      {"lying length", std::string("\xff\xff\xff\xf0", 4) + "x", "cloudsync: truncated bundle"},
      {"a name twice", good + good, "cloudsync: duplicate file \"meeting.md\" in bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnmarshalBundle(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_TRUE(UnmarshalBundle(good).has_value());
}

// One machine: a meeting store, its application directory and a client.
// The client's JSON requests have `limit` each; a blob transfer fails once
// no byte has moved for `stall`.
struct Machine {
  explicit Machine(const std::string& name, const FakeCloud& cloud, std::chrono::milliseconds limit = kRequestLimit,
                   std::chrono::milliseconds stall = kBlobStallLimit)
      : dir(name),
        store(meeting::NewStore((dir.Path() / "meetings").string()).value()),
        client(cloud.BaseURL(),
               std::make_shared<base::http::Client>(base::http::ClientOptions{.extra_ca_file = cloud.CaFile()}), limit,
               stall) {}

  test::TempDir dir;
  std::shared_ptr<meeting::Store> store;
  Client client;
  std::function<bool(std::string_view)> recording;

  base::Result<SyncResult> Sync(const std::string& token, const e2ee::SecretBytes& key,
                                const base::Ctx& ctx = base::Background()) {
    SyncOptions opts;
    opts.home = (dir.Path() / "home").string();
    opts.recording = recording;
    return cloudsync::Sync(ctx, *store, client, token, key, opts);
  }

  std::string NewMeeting(const std::string& title, std::vector<std::string> lines = {}) {
    auto m = store->Start(title, base::Time::NowUTC(), {});
    EXPECT_TRUE(m) << m.error().Message();
    for (const auto& text : lines) Append(m->id, text);
    return m->id;
  }
  void Append(const std::string& id, const std::string& text) {
    meeting::Utterance u;
    u.text = text;
    auto r = store->Append(id, u);
    EXPECT_TRUE(r) << r.error().Message();
  }
  // A meeting written under an id of the test's choice (the service lists blobs in id order).
  void WriteMeeting(const std::string& id, const std::string& lines) {
    meeting::Meeting m;
    m.schema_version = 1;
    m.id = id;
    m.title = "Meeting " + id;
    m.started_at = base::Time::FromCivil(2026, 3, 1, 9, 0, 0, 0, 0);
    test::WriteFile(Dir(id) / "meeting.md", meeting::EncodeDoc(m).value());
    test::WriteFile(Dir(id) / "utterances.jsonl", lines);
  }
  fs::path Dir(const std::string& id) const { return fs::path(store->Root()) / id; }
  std::string Read(const std::string& id, const std::string& file) const { return test::ReadFile(Dir(id) / file); }
  // Every file under the meetings root, relative path to content.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(store->Root())) {
      if (e.is_regular_file()) out[fs::relative(e.path(), store->Root()).string()] = test::ReadFile(e.path());
    }
    return out;
  }
};

std::vector<std::string> Copies(const Machine& m, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(m.Dir(id))) {
    if (e.path().filename().string().starts_with("conflict-")) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = e2ee::GenerateMasterKey();
    ASSERT_TRUE(key);
    key_ = std::move(*key);
    auto token = a_.client.Signup(
        base::Background(),
        SignupRequest{{"dev", "Test"}, "sync@example.com", "aGFzaA==", "", "", "d3JhcHBlZA==", "{}", "", "", "", ""});
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
  }

  // The session token of a new account of its own.
  std::string NewAccount(const std::string& email) {
    auto token = a_.client.Signup(base::Background(),
                                  SignupRequest{{"dev", "Test"}, email, "aA==", "", "", "aA==", "{}", "", "", "", ""});
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or("");
  }

  FakeCloud cloud_;
  Machine a_{"sync-a", cloud_};
  Machine b_{"sync-b", cloud_};
  e2ee::SecretBytes key_;
  std::string token_;
};

void ExpectNothing(const base::Result<SyncResult>& r) {
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(SyncResultJSON(*r), (base::JSON{{"pushed", nullptr}, {"pulled", nullptr}, {"conflicted", nullptr}}));
}

TEST_F(SyncTest, PushPullAndConflict) {
  const std::string id = a_.NewMeeting("Planning", {"first line"});
  auto first = a_.Sync(token_, key_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->pushed, std::vector<std::string>{id});
  ExpectNothing(a_.Sync(token_, key_));

  auto pulled = b_.Sync(token_, key_);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->pulled, std::vector<std::string>{id});
  EXPECT_EQ(b_.Read(id, "meeting.md"), a_.Read(id, "meeting.md"));
  EXPECT_EQ(b_.Read(id, "utterances.jsonl"), a_.Read(id, "utterances.jsonl"));
  EXPECT_EQ(fs::status(b_.Dir(id)).permissions() & fs::perms::all, fs::perms::owner_all);
  ExpectNothing(b_.Sync(token_, key_));

  // Touching a file without changing it changes nothing.
  test::WriteFile(a_.Dir(id) / "utterances.jsonl", a_.Read(id, "utterances.jsonl"));
  ExpectNothing(a_.Sync(token_, key_));

  // A change on one side travels.
  a_.Append(id, "second line");
  EXPECT_EQ(a_.Sync(token_, key_)->pushed, std::vector<std::string>{id});
  EXPECT_EQ(b_.Sync(token_, key_)->pulled, std::vector<std::string>{id});
  EXPECT_EQ(b_.Read(id, "utterances.jsonl"), a_.Read(id, "utterances.jsonl"));

  // Both sides change: the remote version wins, the local files stay as copies.
  a_.Append(id, "from a");
  b_.Append(id, "from b");
  test::WriteFile(b_.Dir(id) / "analysis.json", "{\"summary\":\"b\"}");
  const std::string b_doc = b_.Read(id, "meeting.md"), b_lines = b_.Read(id, "utterances.jsonl");
  EXPECT_EQ(a_.Sync(token_, key_)->pushed, std::vector<std::string>{id});
  auto conflict = b_.Sync(token_, key_);
  ASSERT_TRUE(conflict) << conflict.error().Message();
  EXPECT_EQ(conflict->conflicted, std::vector<std::string>{id});
  EXPECT_TRUE(conflict->pushed.empty());
  EXPECT_EQ(b_.Read(id, "utterances.jsonl"), a_.Read(id, "utterances.jsonl"));
  auto copies = Copies(b_, id);
  ASSERT_EQ(copies.size(), 3u);
  const std::string stamp = copies[0].substr(9, copies[0].find('.') - 9);
  EXPECT_EQ(copies, (std::vector<std::string>{"conflict-" + stamp + ".analysis.json", "conflict-" + stamp + ".jsonl",
                                              "conflict-" + stamp + ".md"}));
  EXPECT_EQ(b_.Read(id, "conflict-" + stamp + ".md"), b_doc);
  EXPECT_EQ(b_.Read(id, "conflict-" + stamp + ".jsonl"), b_lines);
  // The local analysis is never uploaded nor removed.
  EXPECT_EQ(b_.Read(id, "analysis.json"), "{\"summary\":\"b\"}");
  ExpectNothing(b_.Sync(token_, key_));
  ExpectNothing(a_.Sync(token_, key_));
}

TEST_F(SyncTest, MissingLiveTranscriptTravelsEmpty) {
  const std::string id = a_.NewMeeting("No lines");
  fs::remove(a_.Dir(id) / "utterances.jsonl");
  test::WriteFile(a_.Dir(id) / "utterances.v2.jsonl", "{\"seq\":1,\"text\":\"refined\"}\n");
  ASSERT_TRUE(a_.Sync(token_, key_));
  auto blob = cloud_.FindAccount("sync@example.com")->blobs.at(id);
  auto files = DecryptMeetingBundle(key_, id, blob.data);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->at("utterances.jsonl"), "");
  EXPECT_EQ(files->size(), 3u);
  ASSERT_TRUE(b_.Sync(token_, key_));
  EXPECT_TRUE(fs::exists(b_.Dir(id) / "utterances.jsonl"));
  EXPECT_EQ(b_.Read(id, "utterances.jsonl"), "");
  EXPECT_EQ(b_.Read(id, "utterances.v2.jsonl"), "{\"seq\":1,\"text\":\"refined\"}\n");
}

// Blobs the service should never have handed out leave the meetings root as it was.
TEST_F(SyncTest, HostileBlobsWriteNothing) {
  auto seal = [&](const std::string& id, const Files& f) { return EncryptMeetingBundle(key_, id, f).value().blob; };
  const std::string doc = "---\ntitle: Hostile\n---\n";
  const Files good = {{"meeting.md", doc}, {"utterances.jsonl", ""}};
  for (const std::string id : {"..", ".", ".import-tmp", ".invalid-id", "a\\b", "a/b", ""}) {
    cloud_.PutBlob("sync@example.com", id, seal(id, good), 1);
  }
  ASSERT_TRUE(b_.Sync(token_, key_)) << "hostile ids are skipped";
  EXPECT_TRUE(b_.Tree().empty());
  for (const auto& r : cloud_.Server().Requests()) {
    if (r.method == "GET" && r.path.starts_with("/blobs/")) ADD_FAILURE() << "fetched " << r.target;
  }

  // A bundle naming recording files writes only the meeting's text files.
  cloud_.PutBlob("sync@example.com", "m-audio",
                 seal("m-audio", {{"meeting.md", doc},
                                  {"utterances.jsonl", ""},
                                  {"audio.wav", "RIFF"},
                                  {"levels.jsonl", "{}"},
                                  {"../escape", "x"}}),
                 1);
  auto pulled = b_.Sync(token_, key_);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->pulled, std::vector<std::string>{"m-audio"});
  EXPECT_EQ(b_.Tree(),
            (std::map<std::string, std::string>{{"m-audio/meeting.md", doc}, {"m-audio/utterances.jsonl", ""}}));

  // Tampered, truncated and other meeting's blobs, and a bundle whose
  // document cannot be read, fail that meeting alone. Nothing is written.
  const auto tree = b_.Tree();
  std::string tampered = seal("m-t", good);
  tampered[30] = static_cast<char>(tampered[30] ^ 1);
  struct Case {
    std::string name, id, blob, error;
  } cases[] = {
      {"tampered", "m-t", tampered, "decrypt meeting m-t: e2ee: unwrap failed"},
      {"truncated", "m-t", seal("m-t", good).substr(0, 50), "decrypt meeting m-t: e2ee: unwrap failed"},
      {"other meeting's", "m-t", seal("m-u", good), "decrypt meeting m-t: e2ee: unwrap failed"},
      {"bad document", "m-t", seal("m-t", {{"meeting.md", "---\ntitle: [unclosed\n"}}),
       "materialize meeting m-t: meeting.md: "},
      {"no document", "m-t", seal("m-t", {{"utterances.jsonl", ""}}),
       "materialize meeting m-t: the bundle holds no meeting.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.DeleteBlob("sync@example.com", "m-t");
    cloud_.PutBlob("sync@example.com", c.id, c.blob, 1);
    auto r = b_.Sync(token_, key_);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].id, "m-t");
    EXPECT_TRUE(r->failed[0].error.starts_with(c.error)) << r->failed[0].error;
    EXPECT_EQ(b_.Tree(), tree);
  }
}

// Meetings too large for a blob, and pulled bundles whose document this
// program cannot read, are reported one by one while the pass goes on.
TEST_F(SyncTest, SkippedMeetingsAreReportedAndThePassGoesOn) {
  auto seal = [&](const std::string& id, const Files& f) { return EncryptMeetingBundle(key_, id, f).value().blob; };
  const std::string huge = a_.NewMeeting("Huge");
  test::WriteFile(a_.Dir(huge) / "utterances.jsonl", std::string(kMaxBlobSize, 'x'));
  const std::string small = a_.NewMeeting("Small", {"a line"});
  cloud_.PutBlob("sync@example.com", "m-big", std::string(kMaxBlobSize + 1, 'x'), 1);
  cloud_.PutBlob("sync@example.com", "m-bad", seal("m-bad", {{"meeting.md", "---\ntitle: [unclosed\n"}}), 1);

  auto first = a_.Sync(token_, key_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->pushed, std::vector<std::string>{small});
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& f : first->failed) failed.emplace_back(f.id, f.error.substr(0, f.error.find(':')));
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{{huge, "push meeting " + huge},
                                                                      {"m-bad", "materialize meeting m-bad"},
                                                                      {"m-big", "fetch meeting m-big"}}));
  EXPECT_NE(first->failed[0].error.find(std::to_string(kMaxBlobSize)), std::string::npos) << first->failed[0].error;
  EXPECT_EQ(SyncResultJSON(*first)["failed"][1], (base::JSON{{"id", "m-bad"}, {"error", first->failed[1].error}}));
  EXPECT_FALSE(fs::exists(a_.Dir("m-bad")));
  EXPECT_FALSE(fs::exists(a_.Dir("m-big")));
  for (const auto& r : cloud_.Server().Requests()) {
    if (r.method == "GET" && r.path == "/blobs/m-big") ADD_FAILURE() << "fetched a blob larger than a blob may be";
  }
  // Every later pass reports them again, and still does the rest.
  a_.Append(small, "another line");
  auto second = a_.Sync(token_, key_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->pushed, std::vector<std::string>{small});
  EXPECT_EQ(second->failed.size(), 3u);
  auto other = b_.Sync(token_, key_);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->pulled, std::vector<std::string>{small});

  // A meeting changed on both sides whose remote document cannot be read.
  b_.Append(small, "from b");
  cloud_.PutBlob("sync@example.com", small, seal(small, {{"meeting.md", "---\ntitle: [unclosed\n"}}), 9);
  const std::string b_lines = b_.Read(small, "utterances.jsonl");
  auto conflict = b_.Sync(token_, key_);
  ASSERT_TRUE(conflict) << conflict.error().Message();
  ASSERT_EQ(conflict->failed.size(), 3u);
  EXPECT_EQ(conflict->failed[0].id, small);
  EXPECT_TRUE(conflict->failed[0].error.starts_with("conflict on meeting " + small + ": meeting.md: "))
      << conflict->failed[0].error;
  EXPECT_TRUE(conflict->conflicted.empty());
  EXPECT_EQ(b_.Read(small, "utterances.jsonl"), b_lines);
  EXPECT_TRUE(Copies(b_, small).empty());
}

// The state this machine keeps of a meeting, as its state file holds it.
base::JSON StateOf(const Machine& m, const Client& client, const std::string& id) {
  const auto path = StatePath((m.dir.Path() / "home").string(), client.BaseURL());
  return base::ParseJSON(test::ReadFile(path)).value().value(id, base::JSON());
}

// A blob that does not open (damaged where the service keeps it) is
// reported with its meeting, and the meetings listed after it are still
// pulled while it stays damaged; once a good version is stored it is pulled.
TEST_F(SyncTest, ABlobThatDoesNotOpenHoldsUpNoOther) {
  std::vector<std::string> ids;
  for (const char* title : {"First", "Second", "Third"}) ids.push_back(a_.NewMeeting(title, {"a line"}));
  std::sort(ids.begin(), ids.end());  // the order the service lists them in
  ASSERT_EQ(a_.Sync(token_, key_)->pushed.size(), 3u);
  ASSERT_TRUE(cloud_.DamageBlob("sync@example.com", ids[0]));

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first pass" : "a later pass, the blob still damaged");
    if (pass == 1) {
      a_.Append(ids[2], "another line");
      ASSERT_EQ(a_.Sync(token_, key_)->pushed, std::vector<std::string>{ids[2]});
    }
    auto r = b_.Sync(token_, key_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->pulled, pass == 0 ? (std::vector<std::string>{ids[1], ids[2]}) : std::vector<std::string>{ids[2]});
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].id, ids[0]);
    EXPECT_TRUE(r->failed[0].error.starts_with("decrypt meeting " + ids[0] + ": e2ee: unwrap failed"))
        << r->failed[0].error;
    EXPECT_FALSE(fs::exists(b_.Dir(ids[0])));
    EXPECT_EQ(StateOf(b_, b_.client, ids[0]), base::JSON()) << "nothing recorded of it";
    EXPECT_EQ(b_.Read(ids[2], "utterances.jsonl"), a_.Read(ids[2], "utterances.jsonl"));
  }
  a_.Append(ids[0], "mended");
  ASSERT_EQ(a_.Sync(token_, key_)->pushed, std::vector<std::string>{ids[0]});
  auto mended = b_.Sync(token_, key_);
  ASSERT_TRUE(mended) << mended.error().Message();
  EXPECT_EQ(mended->pulled, std::vector<std::string>{ids[0]});
  EXPECT_TRUE(mended->failed.empty());
}

// A download that fails (the service answers 500, the body ends short of its
// length or with a reset, the transfer stalls before or during the body) is
// reported for its meeting while the pass goes on with the meetings listed
// after it. Nothing of that meeting changes here, whether this computer has
// an older version of it or never had it, and every later pass tries it
// again until the service gives it.
TEST_F(SyncTest, AFailedDownloadHoldsUpNoOther) {
  struct Case {
    std::string name;
    FakeCloud::Fault fault;
    std::string cause;  // in the reported reason
  } cases[] = {
      {"a 500 answer", FakeCloud::Fault::kServerError, "cloudsync: unexpected status 500"},
      {"a body cut short of its length", FakeCloud::Fault::kCutBody, "bytes remaining to read"},
      {"a connection reset halfway through the body", FakeCloud::Fault::kResetBody, "Connection reset by peer"},
      {"no answer", FakeCloud::Fault::kStall, "http: no data moved for "},
      {"a body that stops halfway", FakeCloud::Fault::kStallBody, "http: no data moved for "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = fmt::format("download-{}@example.com", n++);
    const std::string token = NewAccount(email);
    // A stall guard short enough for the stalls to pass quickly, long enough
    // for every download that moves (under a sanitizer too).
    Machine a{"download-a", cloud_}, b{"download-b", cloud_, kRequestLimit, std::chrono::seconds(2)};
    // m-1 and m-3 are on both computers before they change there; m-2 and m-4 are new there.
    a.WriteMeeting("m-1", "{\"seq\":1,\"text\":\"one\"}\n");
    a.WriteMeeting("m-3", "{\"seq\":1,\"text\":\"three\"}\n");
    ASSERT_EQ(a.Sync(token, key_)->pushed.size(), 2u);
    ASSERT_EQ(b.Sync(token, key_)->pulled.size(), 2u);
    for (const std::string id : {"m-1", "m-3"}) {
      test::WriteFile(a.Dir(id) / "utterances.jsonl",
                      a.Read(id, "utterances.jsonl") + "{\"seq\":2,\"text\":\"more\"}\n");
    }
    a.WriteMeeting("m-2", "{\"seq\":1,\"text\":\"two\"}\n");
    a.WriteMeeting("m-4", "{\"seq\":1,\"text\":\"four\"}\n");
    ASSERT_EQ(a.Sync(token, key_)->pushed.size(), 4u);
    const auto tree = b.Tree();
    const base::JSON state = StateOf(b, b.client, "m-1");

    // Every download of m-1 and m-4 fails (two stalls in a row would end the pass).
    cloud_.Configure([&](FakeCloud::Knobs& k) {
      k.fault = [&](const fakes::RecordedRequest& r, size_t) {
        const bool failing = r.method == "GET" && (r.path == "/blobs/m-1" || r.path == "/blobs/m-4");
        return failing ? c.fault : FakeCloud::Fault::kNone;
      };
    });
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "first pass" : "a later pass, the downloads still failing");
      const size_t tried = cloud_.Server().Count("GET", "/blobs/m-1");
      auto r = b.Sync(token, key_);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(cloud_.Server().Count("GET", "/blobs/m-1"), tried + 1) << "tried again";
      EXPECT_EQ(r->pulled, pass == 0 ? (std::vector<std::string>{"m-2", "m-3"}) : std::vector<std::string>{});
      EXPECT_TRUE(r->conflicted.empty());
      ASSERT_EQ(r->failed.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        const std::string id = i == 0 ? "m-1" : "m-4";
        EXPECT_EQ(r->failed[i].id, id);
        EXPECT_TRUE(r->failed[i].error.starts_with("fetch meeting " + id + ": ")) << r->failed[i].error;
        EXPECT_NE(r->failed[i].error.find(c.cause), std::string::npos) << r->failed[i].error;
      }
      EXPECT_EQ(SyncResultJSON(*r)["failed"][0], (base::JSON{{"id", "m-1"}, {"error", r->failed[0].error}}));
      // Nothing of the two changed here: m-1 as it was, no m-4, and their state as it was.
      auto now = b.Tree();
      std::erase_if(now, [](const auto& f) { return f.first.starts_with("m-3/") || f.first.starts_with("m-2/"); });
      auto before = tree;
      std::erase_if(before, [](const auto& f) { return f.first.starts_with("m-3/"); });
      EXPECT_EQ(now, before);
      EXPECT_FALSE(fs::exists(b.Dir("m-4")));
      EXPECT_EQ(StateOf(b, b.client, "m-1"), state);
      EXPECT_EQ(StateOf(b, b.client, "m-4"), base::JSON());
      EXPECT_EQ(b.Read("m-2", "utterances.jsonl"), a.Read("m-2", "utterances.jsonl"));
    }

    // Once the service gives them, the next pass takes them.
    cloud_.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
    auto mended = b.Sync(token, key_);
    ASSERT_TRUE(mended) << mended.error().Message();
    EXPECT_EQ(mended->pulled, (std::vector<std::string>{"m-1", "m-4"}));
    EXPECT_TRUE(mended->failed.empty());
    for (const std::string id : {"m-1", "m-4"})
      EXPECT_EQ(b.Read(id, "utterances.jsonl"), a.Read(id, "utterances.jsonl"));
  }
}

// A 429 on a download is the service asking for fewer requests, not a fault
// of that meeting: the pass ends there with the service's reason instead of
// going on to the downloads listed after it, and the next pass takes them all.
TEST_F(SyncTest, AThrottledDownloadEndsThePass) {
  std::vector<std::string> ids;
  for (const char* title : {"First", "Second"}) ids.push_back(a_.NewMeeting(title, {"a line"}));
  std::sort(ids.begin(), ids.end());  // the order the service lists them in
  ASSERT_EQ(a_.Sync(token_, key_)->pushed.size(), 2u);
  cloud_.Configure([&](FakeCloud::Knobs& k) {
    k.fault = [&](const fakes::RecordedRequest& r, size_t) {
      return r.method == "GET" && r.path == "/blobs/" + ids[0] ? FakeCloud::Fault::kThrottled : FakeCloud::Fault::kNone;
    };
  });
  auto r = b_.Sync(token_, key_);
  cloud_.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
  ASSERT_FALSE(r) << "pulled " << r->pulled.size() << ", failed " << r->failed.size();
  EXPECT_TRUE(base::IsError(r.error(), kErrRateLimited)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "fetch meeting " + ids[0] + ": cloudsync: rate limited: retry after 30s");
  EXPECT_EQ(cloud_.Server().Count("GET", "/blobs/" + ids[1]), 0u) << "a download after the 429";
  for (const std::string& id : ids) EXPECT_FALSE(fs::exists(b_.Dir(id)));

  auto next = b_.Sync(token_, key_);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->pulled, ids);
}

// The service keeps a meeting's version outside the sealed blob, so it can
// give an older blob as a newer version. A blob this machine already pushed
// or pulled, given as anything but the version it has, is refused as a
// replay: reported, nothing replaced, no conflict copies, the state as it
// was; the real newest version is still pulled later. A meeting deleted here
// still comes back with the blob it last had.
TEST_F(SyncTest, AReplayedBlobIsRefused) {
  struct Case {
    std::string name;
    int64_t replayed;   // the version given again (this machine has version 2)
    bool changed_here;  // the meeting also changed here since version 2
    bool deleted_here;  // the meeting was deleted here
    std::string error;  // what the failure starts with ("" when pulled)
  } cases[] = {
      {"an older version, the meeting unchanged here", 1, false, false,
       "fetch meeting {}: the cloud gives as version 3"},
      {"an older version, the meeting changed here too", 1, true, false,
       "conflict on meeting {}: the cloud gives as version 3"},
      {"this machine's version, given as newer", 2, false, false, "fetch meeting {}: the cloud gives as version 3"},
      {"an older version of a meeting deleted here", 1, false, true, "fetch meeting {}: the cloud gives as version 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine a{"replay-a", cloud_}, b{"replay-b", cloud_};
    const std::string id = a.NewMeeting("Replayed " + c.name, {"first version"});
    ASSERT_EQ(a.Sync(token_, key_)->pushed, std::vector<std::string>{id});
    const std::string old_lines = a.Read(id, "utterances.jsonl");
    a.Append(id, "second version");
    ASSERT_EQ(a.Sync(token_, key_)->pushed, std::vector<std::string>{id});
    const base::JSON state = StateOf(a, a.client, id);
    ASSERT_EQ(state.value("remote_version", 0), 2);
    EXPECT_EQ(state.value("pushed_checksum", "").size(), 64u);
    EXPECT_EQ(state["seen_blobs"].size(), 2u) << "a digest of each blob pushed";
    if (c.changed_here) a.Append(id, "changed here");
    if (c.deleted_here) fs::remove_all(a.Dir(id));
    const auto tree = a.Tree();

    ASSERT_TRUE(cloud_.ReplayBlob("sync@example.com", id, c.replayed));
    auto r = a.Sync(token_, key_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->pulled.empty());
    EXPECT_TRUE(r->conflicted.empty());
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].id, id);
    EXPECT_TRUE(r->failed[0].error.starts_with(fmt::format(fmt::runtime(c.error), id))) << r->failed[0].error;
    EXPECT_EQ(a.Tree(), tree) << "nothing replaced, no conflict copies";
    EXPECT_EQ(StateOf(a, a.client, id), state) << "the saved version stays";
    if (!c.deleted_here) {
      EXPECT_NE(a.Read(id, "utterances.jsonl"), old_lines);
    }

    // Another machine, which never had the replayed blob, takes it and
    // stores the real newest version above it: that one is pulled here.
    if (c.changed_here) continue;
    ASSERT_TRUE(b.Sync(token_, key_));
    b.Append(id, "the real newest");
    ASSERT_EQ(b.Sync(token_, key_)->pushed, std::vector<std::string>{id});
    auto newest = a.Sync(token_, key_);
    ASSERT_TRUE(newest) << newest.error().Message();
    EXPECT_EQ(newest->pulled, std::vector<std::string>{id});
    EXPECT_TRUE(newest->failed.empty());
    EXPECT_EQ(a.Read(id, "utterances.jsonl"), b.Read(id, "utterances.jsonl"));
    EXPECT_EQ(StateOf(a, a.client, id).value("remote_version", 0), 4);
  }

  // A meeting deleted here comes back with the blob it last had.
  Machine a{"restore-a", cloud_};
  const std::string id = a.NewMeeting("Deleted here", {"kept in the cloud"});
  ASSERT_EQ(a.Sync(token_, key_)->pushed, std::vector<std::string>{id});
  const std::string lines = a.Read(id, "utterances.jsonl");
  fs::remove_all(a.Dir(id));
  auto back = a.Sync(token_, key_);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->pulled, std::vector<std::string>{id});
  EXPECT_EQ(a.Read(id, "utterances.jsonl"), lines);
}

// A failed adoption is "conflict on meeting <id>: " and its cause, on the
// push path (our upload met a newer blob) as on the pull path (a newer blob
// listed while this side changed too); a failed download leaves the meeting
// out of the pass, which the next pass adopts.
TEST_F(SyncTest, ConflictErrorsNameTheMeetingOnce) {
  const std::string id = a_.NewMeeting("Both sides", {"one"});
  ASSERT_TRUE(a_.Sync(token_, key_));
  ASSERT_TRUE(b_.Sync(token_, key_));
  struct Case {
    std::string name;
    bool change_before_pass;  // else while the pass lists the blobs, after its push step
  } cases[] = {{"push path", true}, {"pull path", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_.Append(id, "from a, " + c.name);
    ASSERT_EQ(a_.Sync(token_, key_)->pushed, std::vector<std::string>{id});
    if (c.change_before_pass) b_.Append(id, "from b, " + c.name);
    cloud_.Configure([&](FakeCloud::Knobs& k) {
      k.fault = [&](const fakes::RecordedRequest& r, size_t) {
        if (r.method == "GET" && r.path == "/blobs" && !c.change_before_pass) b_.Append(id, "from b, " + c.name);
        if (r.method == "GET" && r.path == "/blobs/" + id) return FakeCloud::Fault::kDropBefore;
        return FakeCloud::Fault::kNone;
      };
    });
    auto r = b_.Sync(token_, key_);
    cloud_.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->conflicted.empty());
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].id, id);
    const std::string msg = r->failed[0].error;
    EXPECT_TRUE(msg.starts_with("conflict on meeting " + id + ": ")) << msg;
    EXPECT_EQ(msg.find(id, 20 + id.size()), std::string::npos) << "the meeting is named twice: " << msg;
    EXPECT_EQ(msg.find("fetch meeting"), std::string::npos) << msg;
    // The next pass adopts the remote version.
    auto again = b_.Sync(token_, key_);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->conflicted, std::vector<std::string>{id});
  }
}

// A local file named like a conflict copy with a number no stamp can be is
// not one: a conflict still keeps its copies, and that file stays as it is.
TEST_F(SyncTest, ConflictCopyNamesThatHoldNoStamp) {
  const std::string id = a_.NewMeeting("Odd names", {"one"});
  ASSERT_TRUE(a_.Sync(token_, key_));
  ASSERT_TRUE(b_.Sync(token_, key_));
  for (const std::string name : {"conflict-99999999999999999999.md", "conflict-.md", "conflict-+5.md"})
    test::WriteFile(b_.Dir(id) / name, "kept");
  a_.Append(id, "from a");
  ASSERT_TRUE(a_.Sync(token_, key_));
  b_.Append(id, "from b");
  auto r = b_.Sync(token_, key_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->conflicted, std::vector<std::string>{id});
  EXPECT_EQ(Copies(b_, id).size(), 5u);  // the three odd files and this conflict's two copies
  EXPECT_EQ(b_.Read(id, "conflict-99999999999999999999.md"), "kept");
}

// Blob transfers on a slow link take as long as they keep moving, far past
// the limit of a JSON request; one that stops moving fails once the stall
// guard runs out, and its meeting is left out of the pass.
TEST_F(SyncTest, BlobsOnASlowLinkTakeAsLongAsTheyKeepMoving) {
  const std::chrono::milliseconds json_limit(1000), stall(5000);
  Machine slow_a{"sync-slow-a", cloud_, json_limit, stall};
  Machine slow_b{"sync-slow-b", cloud_, json_limit, stall};
  const std::string id = slow_a.NewMeeting("Long meeting");
  test::WriteFile(slow_a.Dir(id) / "utterances.jsonl", std::string(4u << 20, 'l'));
  // 32 KiB each 10 ms at most: 4 MiB take over 1.2 s each way.
  cloud_.Server().PaceBodies(std::chrono::milliseconds(10), "/blobs/");
  auto pushed = slow_a.Sync(token_, key_);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(pushed->pushed, std::vector<std::string>{id});
  auto pulled = slow_b.Sync(token_, key_);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->pulled, std::vector<std::string>{id});
  EXPECT_EQ(slow_b.Read(id, "utterances.jsonl"), slow_a.Read(id, "utterances.jsonl"));

  cloud_.Configure([&](FakeCloud::Knobs& k) {
    k.fault = [id](const fakes::RecordedRequest& r, size_t) {
      return r.method == "GET" && r.path == "/blobs/" + id ? FakeCloud::Fault::kStall : FakeCloud::Fault::kNone;
    };
  });
  Machine stalled_c{"sync-stalled-c", cloud_, json_limit, std::chrono::milliseconds(300)};
  auto stalled = stalled_c.Sync(token_, key_);
  ASSERT_TRUE(stalled) << stalled.error().Message();
  ASSERT_EQ(stalled->failed.size(), 1u);
  EXPECT_EQ(stalled->failed[0].error, "fetch meeting " + id + ": http: no data moved for 300 ms");
}

// An upload the service does not take (an error answer, a connection lost
// before the service acts, no answer at all) is reported for its meeting,
// and the pass goes on with the other uploads and with the downloads; a 429
// and a refused token still end the pass there.
TEST_F(SyncTest, AFailedUploadHoldsUpNoOther) {
  struct Case {
    std::string name;
    FakeCloud::Fault fault;
    std::string cause;  // in the reported reason, or the pass's error when it ends
    bool ends;
  } cases[] = {
      {"a 500 answer", FakeCloud::Fault::kServerError, "cloudsync: unexpected status 500", false},
      {"the connection lost before the service acts", FakeCloud::Fault::kDropBefore, "push meeting m-1: ", false},
      {"no answer", FakeCloud::Fault::kStall, "http: no data moved for ", false},
      {"a 429", FakeCloud::Fault::kThrottled, "push meeting m-1: cloudsync: rate limited", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = fmt::format("upload-{}@example.com", n++);
    const std::string token = NewAccount(email);
    Machine a{"upload-a", cloud_, kRequestLimit, std::chrono::seconds(1)}, b{"upload-b", cloud_};
    b.WriteMeeting("m-0", "{\"seq\":1,\"text\":\"from b\"}\n");
    ASSERT_EQ(b.Sync(token, key_)->pushed.size(), 1u);
    for (const std::string id : {"m-1", "m-2", "m-3"}) a.WriteMeeting(id, "{\"seq\":1,\"text\":\"" + id + "\"}\n");

    cloud_.Configure([&](FakeCloud::Knobs& k) {
      k.fault = [&](const fakes::RecordedRequest& r, size_t) {
        return r.method == "PUT" && r.path == "/blobs/m-1" ? c.fault : FakeCloud::Fault::kNone;
      };
    });
    const size_t puts = cloud_.Server().Count("PUT", "/blobs/m-2");
    auto r = a.Sync(token, key_);
    cloud_.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
    if (c.ends) {
      ASSERT_FALSE(r) << "pushed " << r->pushed.size();
      EXPECT_TRUE(r.error().Message().starts_with(c.cause)) << r.error().Message();
      EXPECT_EQ(cloud_.Server().Count("PUT", "/blobs/m-2"), puts) << "an upload after the 429";
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->pushed, (std::vector<std::string>{"m-2", "m-3"}));
      EXPECT_EQ(r->pulled, std::vector<std::string>{"m-0"});
      ASSERT_EQ(r->failed.size(), 1u);
      EXPECT_EQ(r->failed[0].id, "m-1");
      EXPECT_TRUE(r->failed[0].error.starts_with("push meeting m-1: ")) << r->failed[0].error;
      EXPECT_NE(r->failed[0].error.find(c.cause), std::string::npos) << r->failed[0].error;
    }
    // The next pass takes what is left.
    auto next = a.Sync(token, key_);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->failed.empty());
    EXPECT_TRUE(next->conflicted.empty());
    ASSERT_TRUE(b.Sync(token, key_));
    for (const std::string id : {"m-1", "m-2", "m-3"})
      EXPECT_EQ(b.Read(id, "utterances.jsonl"), a.Read(id, "utterances.jsonl"));
    EXPECT_EQ(a.Read("m-0", "utterances.jsonl"), b.Read("m-0", "utterances.jsonl"));
  }
}

// A pulled meeting that does not fit on the disk is reported with the
// system's reason and leaves nothing of itself (no partial meeting, no
// temporary or staged file, its state as it was; an existing meeting keeps
// its files byte for byte, also when both sides changed), while the pass
// goes on with the meetings that fit.
TEST_F(SyncTest, AMeetingThatCannotBeWrittenHoldsUpNoOther) {
  test::TempDir dir("sync-disk");
  const fs::path root = dir.Path() / "meetings", home = dir.Path() / "home";
  fs::create_directories(root);
  const auto line = [](const std::string& text) { return "{\"seq\":1,\"text\":\"" + text + "\"}\n"; };
  const std::string big(400 << 10, 'x');
  for (const std::string id : {"m-1", "m-2", "m-3"}) a_.WriteMeeting(id, line(id));
  ASSERT_EQ(a_.Sync(token_, key_)->pushed.size(), 3u);

  const auto why = test::OnSmallDisk(root, 256 << 10, [&] {
    auto store = meeting::NewStore(root.string());
    ASSERT_TRUE(store) << store.error().Message();
    SyncOptions opts;
    opts.home = home.string();
    auto sync = [&] { return cloudsync::Sync(base::Background(), **store, b_.client, token_, key_, opts); };
    auto first = sync();
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_EQ(first->pulled.size(), 3u);
    // m-1 grows past the disk here; m-2 changes on both sides, past the
    // disk there; m-4 is new and too large; m-5 is new and fits.
    a_.WriteMeeting("m-1", line(big));
    a_.WriteMeeting("m-2", line(big));
    test::WriteFile(root / "m-2" / "utterances.jsonl", line("changed here"));
    a_.WriteMeeting("m-4", line(big));
    a_.WriteMeeting("m-5", line("m-5"));
    a_.WriteMeeting("m-3", line("m-3 again"));
    ASSERT_EQ(a_.Sync(token_, key_)->pushed.size(), 5u);
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = test::ReadFile(e.path());
    }
    const std::string state_before = test::ReadFile(StatePath(home.string(), b_.client.BaseURL()));

    auto r = sync();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->pulled, (std::vector<std::string>{"m-3", "m-5"}));
    EXPECT_TRUE(r->conflicted.empty());
    // m-2 fails as the push finds it changed on both sides, the others as they are pulled.
    std::vector<std::string> failed;
    for (const auto& f : r->failed) {
      failed.push_back(f.id);
      EXPECT_NE(f.error.find("No space left on device"), std::string::npos) << f.error;
      const std::string step = f.id == "m-2" ? "conflict on meeting " : "materialize meeting ";
      EXPECT_TRUE(f.error.starts_with(step + f.id + ": ")) << f.error;
    }
    EXPECT_EQ(failed, (std::vector<std::string>{"m-2", "m-1", "m-4"}));
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(e.path(), root).string();
      if (!e.is_regular_file() || rel.starts_with("m-3/") || rel.starts_with("m-5/")) {
        EXPECT_FALSE(rel.starts_with("m-4") || rel.starts_with(".cloud-staging")) << rel;
        continue;
      }
      EXPECT_TRUE(tree.contains(rel)) << "left behind: " << rel;
      if (tree.contains(rel)) {
        EXPECT_EQ(test::ReadFile(e.path()), tree[rel]) << rel;
      }
    }
    for (const auto& [rel, data] : tree) {
      if (!rel.starts_with("m-3/")) {
        EXPECT_TRUE(fs::exists(root / rel)) << "gone: " << rel;
      }
    }
    const base::JSON before = base::ParseJSON(state_before).value();
    const base::JSON after = base::ParseJSON(test::ReadFile(StatePath(home.string(), b_.client.BaseURL()))).value();
    for (const char* id : {"m-1", "m-2", "m-4"})
      EXPECT_EQ(after.value(id, base::JSON()), before.value(id, base::JSON())) << id;
    EXPECT_EQ(test::ReadFile(root / "m-5" / "utterances.jsonl"), line("m-5"));
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// Once two blob transfers in a row have stalled, the pass tries no more: the
// meetings it would still have pushed or pulled are named as not tried
// instead of each costing its stall limit. A transfer that moves between two
// stalls breaks the row.
TEST_F(SyncTest, TwoStallsInARowEndThePass) {
  const std::string not_tried = "not tried: two transfers in a row stalled, so the pass ended";
  struct Case {
    std::string name;
    std::string method;                                // of the transfers that stall
    std::vector<std::string> stalling;                 // meetings whose transfer stalls
    std::vector<std::string> done;                     // pushed or pulled
    std::vector<std::pair<std::string, bool>> failed;  // meeting, whether it was not tried
  } cases[] = {
      {"downloads",
       "GET",
       {"m-1", "m-2", "m-3", "m-4"},
       {},
       {{"m-1", false}, {"m-2", false}, {"m-3", true}, {"m-4", true}}},
      {"downloads, one that moves between",
       "GET",
       {"m-1", "m-3", "m-4"},
       {"m-2"},
       {{"m-1", false}, {"m-3", false}, {"m-4", false}}},
      {"uploads", "PUT", {"m-1", "m-2", "m-3", "m-4"}, {}, {{"m-1", false}, {"m-2", false}, {"m-3", true}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = fmt::format("stall-{}@example.com", n++);
    const std::string token = NewAccount(email);
    // A transfer that moves no byte for this long is a stall; under
    // ThreadSanitizer a pass on a busy machine can pause that long by itself.
    const auto stall = std::chrono::milliseconds(test::kUnderThreadSanitizer ? 2000 : 500);
    Machine a{"stall-a", cloud_, kRequestLimit, stall};
    Machine b{"stall-b", cloud_, kRequestLimit, stall};
    std::vector<std::string> ids;
    for (int i = 1; i <= (c.method == "GET" ? 4 : 3); ++i) {
      ids.push_back(fmt::format("m-{}", i));
      a.WriteMeeting(ids.back(), "{\"seq\":1,\"text\":\"a line\"}\n");
    }
    Machine& syncing = c.method == "GET" ? b : a;
    if (c.method == "GET") {
      ASSERT_EQ(a.Sync(token, key_)->pushed.size(), 4u);
    } else {
      b.WriteMeeting("m-4", "{\"seq\":1,\"text\":\"from b\"}\n");
      ASSERT_EQ(b.Sync(token, key_)->pushed.size(), 1u);
    }
    cloud_.Configure([&](FakeCloud::Knobs& k) {
      k.fault = [&](const fakes::RecordedRequest& r, size_t) {
        for (const std::string& id : c.stalling) {
          if (r.method == c.method && r.path == "/blobs/" + id) return FakeCloud::Fault::kStall;
        }
        return FakeCloud::Fault::kNone;
      };
    });
    const size_t lists = cloud_.Server().Count("GET", "/blobs");
    std::map<std::string, size_t> tried;
    for (const auto& [id, untried] : c.failed) tried[id] = cloud_.Server().Count(c.method, "/blobs/" + id);
    auto r = syncing.Sync(token, key_);
    cloud_.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(c.method == "GET" ? r->pulled : r->pushed, c.done);
    std::vector<std::pair<std::string, bool>> failed;
    for (const auto& f : r->failed) {
      failed.emplace_back(f.id, f.error.ends_with(not_tried));
      if (!failed.back().second) {
        EXPECT_NE(f.error.find("http: no data moved for "), std::string::npos) << f.error;
      }
    }
    EXPECT_EQ(failed, c.failed);
    for (const auto& [id, untried] : c.failed) {
      if (untried) {
        EXPECT_EQ(cloud_.Server().Count(c.method, "/blobs/" + id), tried[id]) << id << " was tried";
      }
    }
    if (c.method == "PUT") {
      EXPECT_EQ(cloud_.Server().Count("GET", "/blobs"), lists) << "listed after the uploads stalled";
    }
    auto next = syncing.Sync(token, key_);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->failed.empty());
  }
}

// When the answer to this machine's upload is lost after the service stored
// the blob, the next pass knows the blob as its own: no conflict copy, and
// what changed here since is pushed over it; another machine gets it all.
TEST_F(SyncTest, OwnUploadWhoseAnswerWasLostIsNoConflict) {
  for (const bool first_upload : {false, true}) {
    SCOPED_TRACE(first_upload ? "the meeting's first upload" : "a later upload");
    const std::string email = fmt::format("lost-{}@example.com", first_upload);
    const std::string token = NewAccount(email);
    Machine a{"lost-a", cloud_}, b{"lost-b", cloud_};
    const std::string id = a.NewMeeting("Lost answer", {"first"});
    if (!first_upload) {
      ASSERT_EQ(a.Sync(token, key_)->pushed, std::vector<std::string>{id});
      a.Append(id, "second");
    }
    cloud_.Configure([&](FakeCloud::Knobs& k) {
      k.fault = [&](const fakes::RecordedRequest& r, size_t) {
        return r.method == "PUT" ? FakeCloud::Fault::kDropAfter : FakeCloud::Fault::kNone;
      };
    });
    auto lost = a.Sync(token, key_);
    cloud_.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
    EXPECT_TRUE(lost && lost->failed.size() == 1) << (lost ? "" : lost.error().Message());
    EXPECT_EQ(cloud_.FindAccount(email)->blobs.at(id).version, first_upload ? 1 : 2) << "the service stored it";

    // The meeting goes on here meanwhile.
    a.Append(id, "after the lost answer");
    const std::string doc = a.Read(id, "meeting.md"), lines = a.Read(id, "utterances.jsonl");
    auto next = a.Sync(token, key_);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->conflicted.empty());
    EXPECT_TRUE(next->failed.empty());
    EXPECT_EQ(next->pushed, std::vector<std::string>{id});
    EXPECT_TRUE(Copies(a, id).empty());
    EXPECT_EQ(a.Read(id, "meeting.md"), doc);
    EXPECT_EQ(a.Read(id, "utterances.jsonl"), lines);
    EXPECT_EQ(StateOf(a, a.client, id).value("remote_version", 0), first_upload ? 2 : 3);
    auto other = b.Sync(token, key_);
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_EQ(b.Read(id, "utterances.jsonl"), lines);
    ExpectNothing(a.Sync(token, key_));
  }
}

// The state file keeps the digests of the last blobs of each meeting, not of
// every blob since the first, stays readable as before (an object of
// entries with remote_version, pushed_checksum and seen_blobs), and is
// written once by a pass that changed it, not once per meeting, and not at
// all by a pass that changed nothing.
TEST_F(SyncTest, TheStateFileStaysSmallAndIsWrittenOncePerPass) {
  std::vector<std::string> ids;
  for (const char* title : {"One", "Two", "Three"}) ids.push_back(a_.NewMeeting(title, {"a line"}));
  const fs::path home = a_.dir.Path() / "home";
  fs::create_directories(home);
  const std::string name = fs::path(StatePath(home.string(), a_.client.BaseURL())).filename().string();
  // How many times a pass put a new state file in place. The temporary
  // file's name moving away comes between two of them, so that inotify
  // does not merge them into one event.
  const auto writes = [&](const std::function<void()>& pass) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, home.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
    pass();
    int count = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) != 0 && ev->len > 0 && name == ev->name) ++count;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    close(fd);
    return count;
  };
  const int pushing = writes([&] { ASSERT_EQ(a_.Sync(token_, key_)->pushed.size(), 3u); });
  EXPECT_EQ(pushing, 1) << "a pass that pushed three meetings";
  const int idle = writes([&] { ExpectNothing(a_.Sync(token_, key_)); });
  EXPECT_EQ(idle, 0) << "a pass that changed nothing";

  std::vector<std::string> digests;
  for (int i = 0; i < 40; ++i) {
    a_.Append(ids[0], fmt::format("edit {}", i));
    ASSERT_EQ(a_.Sync(token_, key_)->pushed, std::vector<std::string>{ids[0]});
    const auto blobs = cloud_.FindAccount("sync@example.com")->blobs;
    digests.push_back(base::SHA256Hex(blobs.at(ids[0]).data).substr(0, 32));
  }
  const base::JSON state = StateOf(a_, a_.client, ids[0]);
  ASSERT_TRUE(state["seen_blobs"].is_array());
  const auto seen = state["seen_blobs"].get<std::vector<std::string>>();
  EXPECT_LE(seen.size(), 16u);
  EXPECT_GE(seen.size(), 8u);
  EXPECT_EQ(seen.back(), digests.back());
  EXPECT_TRUE(std::equal(seen.rbegin(), seen.rend(), digests.rbegin())) << "the newest, oldest first";
  EXPECT_EQ(state.value("remote_version", 0), 41);
  EXPECT_EQ(state.value("pushed_checksum", "").size(), 64u);

  // A replay of one of the blobs kept is still refused.
  ASSERT_TRUE(cloud_.ReplayBlob("sync@example.com", ids[0], 40));
  auto replayed = a_.Sync(token_, key_);
  ASSERT_TRUE(replayed) << replayed.error().Message();
  ASSERT_EQ(replayed->failed.size(), 1u);
  EXPECT_NE(replayed->failed[0].error.find("(a replay)"), std::string::npos) << replayed->failed[0].error;
}

}  // namespace
}  // namespace parlox::cloudsync
