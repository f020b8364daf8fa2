/*
 * Exercises the settings module through its public calls: Encode and Parse between a Config and
 * YAML text, LoadFile/SaveFile and Load/Save on disk, ToJSON/MergeJSON, Normalize, and LLMConfig
 * resolution. Most tests build a Config from Defaults() or FullConfig(), pass it through one or
 * more of these calls, and compare the result field by field or as a whole with operator==. File
 * tests each work in a fresh TempDir, write input with WriteText and inspect results with ReadFile
 * and Mode, so no test sees another's files. The two path tests set PARLOX_HOME in the process
 * environment and restore or unset it before they end.
 */
#include "config/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/json.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::config {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::TempDir;

// Writes the bytes as given, in binary mode and truncating old content, then sets the mode
// explicitly, so the permission bits are the ones the test asked for; the save tests compare
// against exactly these modes.
void WriteText(const fs::path& p, std::string_view text, mode_t mode = 0644) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before chmod runs and before any LoadFile reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masks off the file-type bits and keeps only the permission bits, so a regular file whose
  // st_mode is 0100600 gives 0600 and compares directly with the literals in the tests.
  return st.st_mode & 07777;
}

// The exact text Encode(Defaults()) must produce: keys in a fixed order, nested blocks indented
// four spaces, empty texts written as "" rather than left bare, and the empty profile written as
// {}. Any change to key order, indentation or quoting in the encoder breaks this byte comparison.
constexpr std::string_view kDefaultDocument = R"(setup: ""
engine: whisper
lang: ""
ui_language: system
whisper_url: http://127.0.0.1:8080
soniox:
    api_key: ""
    url: wss://stt-rt.soniox.com/transcribe-websocket
deepgram:
    api_key: ""
elevenlabs:
    api_key: ""
speechmatics:
    api_key: ""
gladia:
    api_key: ""
translate:
    provider: ollama
    google:
        api_key: ""
    host: http://127.0.0.1:11434
    live_model: translategemma:4b
    batch_model: translategemma:12b
cloud:
    email: ""
    auth_salt: ""
    kdf_params: ""
    api_base_url: https://api.parlox.app
    device_id: ""
summary:
    provider: ollama
    ollama_model: qwen3.5:9b
    cloud_consent: false
llm:
    preset: ""
    base_url: ""
    account_id: ""
    api_key: ""
    fast_model: ""
    strong_model: ""
mcp:
    enabled: false
    allow_writes: false
    http:
        enabled: false
        port: 0
        token: ""
profile: {}
)";

TEST(ConfigDocument, DefaultDocumentBytes) {
  auto text = Encode(Defaults());
  // The ASSERT stops the test before *text is dereferenced when Encode returned an error.
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, kDefaultDocument);
}

// A document that sets every key, with texts a careless writer would change.
Config FullConfig() {
  // Starting from Defaults() means fields not assigned below, such as whisper_url and the
  // translate host and models, keep their default values.
  Config c = Defaults();
  c.setup = "selfhost";
  c.engine = "deepgram";
  c.lang = "vi";
  c.ui_language = "vi";
  c.soniox.api_key = "sk-1";
  c.deepgram.api_key = "123";  // would read back as a number unquoted
  // The texts "true" and "null" and one holding ": " would read back as a boolean, a null or a
  // nested mapping if written bare, so the round trip below only passes when the encoder quotes
  // them.
  c.elevenlabs.api_key = "true";
  c.speechmatics.api_key = "null";
  c.gladia.api_key = "key: with colon";
  c.translate.provider = "llm";
  c.translate.google.api_key = "g";
  c.cloud.email = "nguyen.van.an@congty.vn";
  // JSON text with braces and quotes, another value that must be quoted to survive as a plain
  // string.
  c.cloud.kdf_params = R"({"m":65536,"t":3})";
  c.cloud.auth_salt = "c2FsdA==";
  c.cloud.device_id = "0123456789abcdef0123456789abcdef";
  c.summary.provider = "parlox-cloud";
  c.summary.cloud_consent = true;
  // Positional order as the legacy-migration rows below confirm: preset, base_url, account_id,
  // api_key, fast_model, strong_model.
  c.llm = {"cloudflare", "", "abc123", "cf-key", "", "@cf/x"};
  // Turns the MCP flags on and gives the HTTP block a port and token, so none of those keys sits
  // at its default.
  c.mcp = {true, true, {true, 4655, "tok"}};
  // A non-ASCII name plus two emails and two aliases, so the encoder has to write UTF-8 text and
  // non-empty lists.
  c.profile = {"Nguyễn Thị Minh Khai", {"khai.nguyen@fpt.com.vn", "minh@example.org"}, {"Khai", "Chị Khai"}};
  return c;
}

TEST(ConfigDocument, EveryKeyReadsBackAsWritten) {
  const Config c = FullConfig();
  auto text = Encode(c);
  ASSERT_TRUE(text.has_value());
  auto back = Parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, c) << *text;
  // The name is written unquoted with its UTF-8 bytes as they are, and list items sit eight spaces
  // in with a leading dash under emails.
  EXPECT_THAT(*text, ::testing::HasSubstr("profile:\n    name: Nguyễn Thị Minh Khai\n    emails:\n        - "));
}

// A choice the program does not know (a later version's engine, a word with
// other capitals, an empty text) is kept as stored: loaded, written back and
// read again unchanged, in YAML and in JSON, and never taken for a value it
// only resembles.
TEST(ConfigDocument, UnknownChoicesRoundTrip) {
  // Each case gives raw YAML and the five values it must load as; only these fields are checked.
  // The "empty texts" case gives translate.provider "llm" rather than "", because the load rules
  // tested below refill an empty translate provider with its default.
  struct Case {
    std::string name;
    std::string file;
    std::string setup, engine, translate_provider, summary_provider, llm_preset;
  } cases[] = {
      {"later values",
       "setup: later\nengine: whisper-v9\ntranslate:\n    provider: deepl\nsummary:\n    provider: claude\n"
       "llm:\n    preset: mistral\n",
       "later", "whisper-v9", "deepl", "claude", "mistral"},
      {"other capitals",
       "setup: Cloud\nengine: Soniox\ntranslate:\n    provider: Google\nsummary:\n    provider: OpenAI\n"
       "llm:\n    preset: Groq\n",
       "Cloud", "Soniox", "Google", "OpenAI", "Groq"},
      {"empty texts",
       "setup: \"\"\nengine: \"\"\ntranslate:\n    provider: llm\nsummary:\n    provider: \"\"\nllm:\n    preset: \"\"\n",
       "", "", "llm", "", ""},
  };
  // Every case goes through four paths, Parse, SaveFile then LoadFile, ToJSON, and MergeJSON onto
  // Defaults(), and all of them must give the same five values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Parse(c.file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    // The lambda captures the current case by reference, so each loop pass compares against that
    // pass's expectations.
    auto check = [&](const Config& got) {
      EXPECT_EQ(got.setup, c.setup);
      EXPECT_EQ(got.engine, c.engine);
      EXPECT_EQ(got.translate.provider, c.translate_provider);
      EXPECT_EQ(got.summary.provider, c.summary_provider);
      EXPECT_EQ(got.llm.preset, c.llm_preset);
    };
    check(*loaded);

    TempDir dir("config");
    const std::string path = (dir.Path() / "config.yaml").string();
    ASSERT_TRUE(SaveFile(path, *loaded).has_value());
    const std::string saved = ReadFile(path);
    // The saved file must start with setup then engine, with an empty value written as "": the
    // "empty texts" case expects the file to begin with setup: "" and engine: "" on its first two
    // lines. An empty setup stays empty here rather than becoming "custom", because the key is
    // present.
    EXPECT_THAT(saved, ::testing::StartsWith("setup: " + std::string(c.setup.empty() ? "\"\"" : c.setup) +
                                             "\nengine: " + (c.engine.empty() ? "\"\"" : c.engine) + "\n"));
    auto reloaded = LoadFile(path);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Message();
    check(*reloaded);
    // Whole-struct equality also catches any field outside the five checked that the save or
    // reload changed.
    EXPECT_EQ(*reloaded, *loaded);

    // The JSON form must carry the stored strings unchanged, not mapped onto a known value they
    // resemble.
    const base::JSON j = ToJSON(*loaded);
    EXPECT_EQ(j["engine"], c.engine);
    EXPECT_EQ(j["translate"]["provider"], c.translate_provider);
    EXPECT_EQ(j["llm"]["preset"], c.llm_preset);
    Config merged = Defaults();
    // Merging onto defaults replaces each default with the JSON value, empty strings included in
    // the "empty texts" case.
    ASSERT_TRUE(MergeJSON(merged, j).has_value());
    check(merged);
  }
}

// Each row: file content and what the loaded document must hold.
struct LoadCase {
  std::string name;
  std::string file;
  // Runs gtest expectations on the loaded Config; a failure is reported under the row's name
  // through the SCOPED_TRACE in the loop below.
  std::function<void(const Config&)> check;
};

// Rows go through LoadFile, so they test the load-time rules as well as parsing: a file without a
// setup key is marked "custom" while an empty or quoted-empty setup stays "", a null value keeps
// the default but an explicit empty string replaces it, and a legacy summary.openai block is moved
// into llm.
TEST(ConfigLoad, MigrationsAndNullRules) {
  const std::vector<LoadCase> cases = {
      {"empty file counts as set up by hand", "",
       [](const Config& c) {
         EXPECT_EQ(c.setup, "custom");
         EXPECT_EQ(c.engine, "whisper");
       }},
      {"absent setup key", "engine: soniox\n",
       [](const Config& c) {
         EXPECT_EQ(c.setup, "custom");
         // "none" follows from engine soniox, the same rule ConfigNormalize.SonioxTranslatesItself
         // checks.
         EXPECT_EQ(c.translate.provider, "none");
         Config want = Defaults();
         want.setup = "custom";
         want.engine = "soniox";
         want.translate.provider = "none";
         // Whole-struct check: nothing besides setup, engine and the translate provider differs
         // from Defaults().
         EXPECT_EQ(c, want);
       }},
      {"setup key with empty value stays empty", "setup:\nengine: deepgram\n",
       [](const Config& c) {
         EXPECT_EQ(c.setup, "");
         EXPECT_EQ(c.engine, "deepgram");
       }},
      {"setup key with quoted empty value", "setup: \"\"\n", [](const Config& c) { EXPECT_EQ(c.setup, ""); }},
      {"setup kept", "setup: cloud\n", [](const Config& c) { EXPECT_EQ(c.setup, "cloud"); }},
      {"null text keeps the default", "engine:\nwhisper_url: ~\n",
       [](const Config& c) {
         EXPECT_EQ(c.engine, "whisper");
         EXPECT_EQ(c.whisper_url, "http://127.0.0.1:8080");
       }},
      {"explicit empty text replaces the default", "engine: \"\"\nwhisper_url: ''\n",
       [](const Config& c) {
         EXPECT_EQ(c.engine, "");
         EXPECT_EQ(c.whisper_url, "");
       }},
      {"null block keeps its defaults", "translate:\ncloud: null\n",
       [](const Config& c) {
         EXPECT_EQ(c.translate.host, "http://127.0.0.1:11434");
         EXPECT_EQ(c.cloud.api_base_url, "https://api.parlox.app");
       }},
      {"empty translate provider filled in", "translate:\n    provider: \"\"\n    live_model: m\n",
       [](const Config& c) {
         // Only the empty provider is refilled; live_model from the file is kept and batch_model,
         // absent from the file, keeps its default.
         EXPECT_EQ(c.translate.provider, "ollama");
         EXPECT_EQ(c.translate.live_model, "m");
         EXPECT_EQ(c.translate.batch_model, "translategemma:12b");
       }},
      {"null list empties it", "profile:\n    emails:\n    aliases: [a, b]\n",
       [](const Config& c) {
         // A bare key with no value yields an empty list, while the flow list beside it loads item
         // by item.
         EXPECT_TRUE(c.profile.emails.empty());
         EXPECT_THAT(c.profile.aliases, ::testing::ElementsAre("a", "b"));
       }},
      {"unknown keys are ignored", "future_key: 1\nmcp:\n    enabled: true\n    later: [x]\n",
       [](const Config& c) { EXPECT_TRUE(c.mcp.enabled); }},
      {"flags in the old yes/no words",
       "mcp:\n    enabled: yes\n    allow_writes: off\n    http:\n        port: 4655\n",
       [](const Config& c) {
         EXPECT_TRUE(c.mcp.enabled);
         EXPECT_FALSE(c.mcp.allow_writes);
         // The word forms yes and off load as flags, and the port is read as an integer from plain
         // digits.
         EXPECT_EQ(c.mcp.http.port, 4655);
       }},
      {"numbers read as text where text is expected", "deepgram:\n    api_key: 12345\n",
       [](const Config& c) { EXPECT_EQ(c.deepgram.api_key, "12345"); }},
      {"legacy summary.openai moves into llm",
       "summary:\n    provider: openai\n    openai:\n        base_url: https://llm.example.com/v1\n        model: qwen\n"
       "        api_key: sk\n",
       [](const Config& c) {
         // The legacy model fills both the fast and strong models, preset becomes "custom", the
         // old block is cleared, and summary.provider keeps its value "openai".
         EXPECT_EQ(c.llm, (LLMConfig{"custom", "https://llm.example.com/v1", "", "sk", "qwen", "qwen"}));
         EXPECT_TRUE(c.summary.openai.Empty());
         EXPECT_EQ(c.summary.provider, "openai");
       }},
      {"legacy Cloudflare account URL becomes the cloudflare preset",
       "summary:\n    openai:\n        base_url: https://api.cloudflare.com/client/v4/accounts/acc_1-x/ai/v1/\n"
       "        model: \"@cf/m\"\n        api_key: k\n",
       [](const Config& c) {
         // The account id is cut from the path segment after accounts/, and base_url is left empty
         // since the preset builds it.
         EXPECT_EQ(c.llm, (LLMConfig{"cloudflare", "", "acc_1-x", "k", "@cf/m", "@cf/m"}));
       }},
      {"Cloudflare URL with another tail stays custom",
       "summary:\n    openai:\n        base_url: https://api.cloudflare.com/client/v4/accounts/a/ai/v2\n",
       [](const Config& c) {
         // A different tail, "/ai/v2" instead of "/ai/v1/", is not recognised, so the full URL is
         // kept under preset "custom".
         EXPECT_EQ(c.llm.preset, "custom");
         EXPECT_EQ(c.llm.base_url, "https://api.cloudflare.com/client/v4/accounts/a/ai/v2");
       }},
      {"legacy block dropped when llm has a preset",
       "llm:\n    preset: groq\n    api_key: g\nsummary:\n    openai:\n        base_url: https://x/v1\n        model: m\n",
       [](const Config& c) {
         LLMConfig want;
         want.preset = "groq";
         want.api_key = "g";
         // An llm block that already has a preset wins: the legacy values are discarded rather
         // than merged, so base_url and both models stay empty.
         EXPECT_EQ(c.llm, want);
         EXPECT_TRUE(c.summary.openai.Empty());
       }},
      {"legacy block without base URL is dropped", "summary:\n    openai:\n        model: m\n        api_key: k\n",
       [](const Config& c) {
         // Without a base URL nothing moves into llm, which stays value-initialised, and the old
         // block is still cleared.
         EXPECT_EQ(c.llm, LLMConfig{});
         EXPECT_TRUE(c.summary.openai.Empty());
       }},
  };
  // Each row writes its own file into its own TempDir, so no row can see another's content.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto path = dir.Path() / "config.yaml";
    WriteText(path, tc.file);
    auto c = LoadFile(path);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    tc.check(*c);
  }
}

TEST(ConfigLoad, MissingFileGivesDefaultsWithEmptySetup) {
  TempDir dir;
  auto c = LoadFile(dir.Path() / "config.yaml");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Defaults());
  // Unlike the empty-file row above, which loads as "custom", a missing file keeps the default
  // empty setup, so the two situations stay distinguishable.
  EXPECT_EQ(c->setup, "");
  EXPECT_EQ(c->engine, "whisper");
  EXPECT_EQ(c->ui_language, "system");
  EXPECT_EQ(c->translate.provider, "ollama");
  EXPECT_EQ(c->summary.provider, "ollama");
  EXPECT_FALSE(c->mcp.enabled);
  EXPECT_FALSE(fs::exists(dir.Path() / "config.yaml"));  // loading writes nothing
}

TEST(ConfigLoad, BadDocumentsFail) {
  struct Case {
    std::string_view text;
    std::string_view error;  // the message, or its start where libyaml words it
  } cases[] = {
      {"engine: [whisper]\n", "yaml: line 1: cannot read engine as text"},
      {"mcp: [1, 2]\n", "yaml: line 1: cannot read mcp as a mapping"},
      {"mcp:\n    enabled: maybe\n", "yaml: line 2: cannot read enabled as a boolean"},
      {"mcp:\n    http:\n        port: abc\n", R"(yaml: line 3: cannot read "abc" as an integer)"},
      {"- a\n- b\n", "yaml: line 1: cannot read the settings: the document is not a mapping"},
      {"engine: \"unterminated\n", "yaml: line 2: while scanning a quoted scalar"},
      {"profile:\n    emails: nope\n", "yaml: line 2: cannot read emails as a list"},
      {"profile:\n    name: Ren\xE9\n", "yaml: incomplete UTF-8 octet sequence at byte 22"},
  };
  // Only the start of each message is compared, so libyaml's wording after the prefix can vary;
  // the module's own messages name the key or value and the line it sits on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    WriteText(dir.Path() / "config.yaml", c.text);
    auto loaded = LoadFile(dir.Path() / "config.yaml");
    // A document that cannot be read is an error, never a silent fall back to defaults.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error().Message(), ::testing::StartsWith(std::string(c.error)));
  }
}

// Editors may save the settings with a byte-order mark, before the keys or
// before "---": every key loads, and the next save writes the plain document
// with all of them (API keys and the MCP token are not lost).
TEST(ConfigLoad, ByteOrderMarkKeepsEveryKeyThroughASave) {
  // The golden text is FullConfig's encoding; after a load and save the file must equal it byte
  // for byte, so both the leading mark and the "---" line are dropped.
  const Config c = FullConfig();
  auto golden = Encode(c);
  ASSERT_TRUE(golden.has_value());
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"before the keys", bom + *golden},
      {"before ---", bom + "---\n" + *golden},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const auto path = dir.Path() / "config.yaml";
    WriteText(path, k.file);
    auto loaded = LoadFile(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    // Equality with the whole FullConfig, not with a few keys, shows that no key was lost to the
    // leading bytes.
    EXPECT_EQ(*loaded, c);
    ASSERT_TRUE(SaveFile(path, *loaded).has_value());
    EXPECT_EQ(ReadFile(path), *golden);
  }
}

TEST(ConfigSave, MigratedLayoutReachesDiskAtNextSave) {
  TempDir dir;
  auto path = dir.Path() / "config.yaml";
  // A file holding only the legacy summary.openai layout, with no llm block and no setup key.
  WriteText(path, "summary:\n    openai:\n        base_url: https://x.example/v1\n        model: m\n");
  auto c = LoadFile(path);
  ASSERT_TRUE(c.has_value());
  EXPECT_THAT(ReadFile(path), ::testing::HasSubstr("openai:"));  // not written back by loading
  ASSERT_TRUE(SaveFile(path, *c).has_value());
  auto text = ReadFile(path);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("openai:")));
  // After the save the migrated llm block is on disk with preset custom and the legacy URL.
  EXPECT_THAT(text, ::testing::HasSubstr("llm:\n    preset: custom\n    base_url: https://x.example/v1\n"));
  auto again = LoadFile(path);
  ASSERT_TRUE(again.has_value());
  // Reloading the migrated file gives the same Config, so the migration is stable once written.
  EXPECT_EQ(*again, *c);
}

// A save keeps what the user made of the settings file: the modes they gave
// the file and its folder (only a folder or file the save creates gets a
// private mode), and the keys they added that this program does not know,
// each after the document's own keys of its block. A file without such keys
// is written as it always was.
TEST(ConfigSave, KeepsWhatTheUserMadeOfTheFile) {
  // In the unknown-keys case the duplicate theme key is kept once, at its first position but with
  // its last value "light"; "on" is written quoted so it is not read as a flag word; the flow list
  // tools comes back in block style; and the unknown note literal follows strong_model, the last
  // known key of llm.
  struct Case {
    std::string name;
    mode_t folder_mode;
    mode_t file_mode;
    std::string text;      // the file before the save
    std::string appended;  // what follows the document's own keys after the save, at the end
    std::vector<std::pair<std::string, std::string>> in_blocks;  // a block's header and what ends it
  };
  // The first two cases hold only known keys, so after the save the file must equal Encode's
  // output exactly; the third mixes unknown keys at top level and inside blocks.
  const Case cases[] = {
      {"modes the user chose", 0755, 0644, "engine: whisper\n", "", {}},
      {"a private folder that others may list", 0711, 0600, "engine: deepgram\n", "", {}},
      {"keys the program does not know",
       0700,
       0600,
       "theme: dark\n"
       "engine: deepgram\n"
       "llm:\n    preset: openai\n    note: |\n        line one\n        line two\n"
       "mcp:\n    http:\n        port: 4700\n        bind: 127.0.0.2\n    tools: [list, search]\n"
       "profile:\n    nickname: \"123\"\n"
       "plugins:\n    - name: x\n      on: true\n"
       "theme: light\n",
       "theme: light\nplugins:\n    - name: x\n      \"on\": true\n",
       {{"\nllm:\n", "    strong_model: \"\"\n    note: |\n        line one\n        line two\nmcp:\n"},
        {"\n    http:\n",
         "        token: \"\"\n        bind: 127.0.0.2\n    tools:\n        - list\n        - search\n"},
        {"\nprofile:", "profile:\n    nickname: \"123\"\ntheme:"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The immediately called lambda makes each ASSERT return from one case only, since ASSERT_*
    // returns from the enclosing function and would otherwise end the whole loop.
    [&] {
      TempDir dir;
      const auto home = dir.Path() / "app";
      fs::create_directory(home);
      ::chmod(home.c_str(), c.folder_mode);
      const auto path = home / "config.yaml";
      WriteText(path, c.text, c.file_mode);
      auto loaded = LoadFile(path);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
      // Changing one field makes the save write content different from what was loaded, so the
      // test sees a real rewrite.
      Config changed = *loaded;
      changed.ui_language = "vi";
      ASSERT_TRUE(SaveFile(path, changed).has_value());

      EXPECT_EQ(Mode(path), c.file_mode);
      EXPECT_EQ(Mode(home), c.folder_mode);
      const std::string text = ReadFile(path);
      const std::string own = Encode(changed).value();
      // Without unknown keys the file must equal Encode's output exactly; with them only the
      // placement of the extra text is checked.
      if (c.appended.empty() && c.in_blocks.empty()) {
        EXPECT_EQ(text, own);
      } else {
        EXPECT_TRUE(text.ends_with(c.appended)) << text;
        for (const auto& [block, ending] : c.in_blocks) {
          EXPECT_THAT(text, ::testing::HasSubstr(block)) << text;
          EXPECT_THAT(text, ::testing::HasSubstr(ending)) << text;
        }
      }
      auto back = LoadFile(path);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      // Unknown keys stay in the file and never leak into the Config, so the reload still equals
      // changed.
      EXPECT_EQ(*back, changed);
      // Saved again unchanged, the file stays byte for byte, and nothing but
      // the settings file is left in the folder.
      ASSERT_TRUE(SaveFile(path, *back).has_value());
      EXPECT_EQ(ReadFile(path), text);
      int entries = 0;
      // Exactly one entry means no temporary or backup file remains beside the settings file after
      // either save.
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(home)) ++entries;
      EXPECT_EQ(entries, 1);
    }();
  }
}

TEST(ConfigSave, CreatesMissingDirectories) {
  TempDir dir;
  auto path = dir.Path() / "a" / "b" / "config.yaml";
  ASSERT_TRUE(SaveFile(path, Defaults()).has_value());
  // Both folders the save creates get 0700 and the new file 0600.
  EXPECT_EQ(Mode(dir.Path() / "a" / "b"), 0700u);
  EXPECT_EQ(Mode(dir.Path() / "a"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
}

TEST(ConfigSave, FailedSaveLeavesOldFileWhole) {
  TempDir dir;
  auto path = dir.Path() / "config.yaml";
  Config c = Defaults();
  c.engine = "gladia";
  ASSERT_TRUE(SaveFile(path, c).has_value());
  const std::string before = ReadFile(path);
  // The target's name taken by a non-empty directory: the rename fails.
  auto blocked = dir.Path() / "blocked";
  // A directory now sits where the file should go, with content inside, so renaming the written
  // temporary file onto it fails after the data is already written.
  fs::create_directories(blocked / "config.yaml" / "x");
  EXPECT_FALSE(SaveFile(blocked / "config.yaml", Defaults()).has_value());
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(blocked)) ++entries;
  EXPECT_EQ(entries, 1);  // the temporary file is removed
  // The file saved earlier lives outside blocked, so this shows the failed save touched no other
  // file.
  EXPECT_EQ(ReadFile(path), before);
}

// A config.yaml kept as a link into a dotfiles folder: the save keeps the
// link and replaces the file it points to, every key reads back through the
// link, and both folders keep their own modes and get no leftovers.
TEST(ConfigSave, SymlinkedSettingsFileStaysALink) {
  TempDir dir;
  const auto home = dir.Path() / "app";
  const auto dotfiles = dir.Path() / "dotfiles";
  fs::create_directories(home);
  fs::create_directories(dotfiles);
  ::chmod(dotfiles.c_str(), 0755);
  // The home folder's mode as created, compared again after the save.
  const mode_t home_mode = Mode(home);
  WriteText(dotfiles / "parlox.yaml", "engine: deepgram\ndeepgram:\n    api_key: dg-key\n", 0600);
  // A relative link, resolved from home, pointing into the dotfiles folder.
  fs::create_symlink("../dotfiles/parlox.yaml", home / "config.yaml");

  auto loaded = LoadFile(home / "config.yaml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  Config c = FullConfig();
  // Copying the key read through the link into FullConfig makes the later "dg-key" check prove
  // that the load read the link's target.
  c.deepgram.api_key = loaded->deepgram.api_key;
  ASSERT_TRUE(SaveFile(home / "config.yaml", c).has_value());

  ASSERT_TRUE(fs::is_symlink(home / "config.yaml"));
  // The link text is unchanged, so the save replaced the target file rather than the link.
  EXPECT_EQ(fs::read_symlink(home / "config.yaml"), "../dotfiles/parlox.yaml");
  auto back = LoadFile(home / "config.yaml");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->deepgram.api_key, "dg-key");
  EXPECT_EQ(ReadFile(dotfiles / "parlox.yaml"), Encode(c).value());
  // The replaced target keeps the 0600 mode it had before.
  EXPECT_EQ(Mode(dotfiles / "parlox.yaml"), 0600u);
  EXPECT_EQ(Mode(dotfiles), 0755u);
  EXPECT_EQ(Mode(home), home_mode);
  // No file ending in ".tmp" may remain in either folder.
  for (const auto& folder : {home, dotfiles}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
  }
}

// A save killed at any moment leaves either the old or the new document.
TEST(ConfigSave, KilledSavesAlwaysLeaveALoadableFile) {
  TempDir dir;
  auto path = dir.Path() / "config.yaml";
  Config a = Defaults();
  a.engine = "soniox";
  a.translate.provider = "none";
  a.profile.name = "Trần Thị Bích Ngọc";
  // Forty aliases and a 20000-byte kdf_params make the two documents differ greatly in size, so a
  // kill is likely to land partway through a write.
  for (int i = 0; i < 40; ++i) a.profile.aliases.push_back("Ngọc " + std::to_string(i));
  Config b = Defaults();
  b.engine = "speechmatics";
  b.setup = "cloud";
  b.cloud.kdf_params = std::string(20000, 'x');
  ASSERT_TRUE(SaveFile(path, a).has_value());

  // A fixed seed gives the same sequence of kill delays on every run.
  std::mt19937 rng(42);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child saves b and a alternately forever and exits with status 3 only when a save fails,
    // so the only expected end is the kill.
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!SaveFile(path, (i % 2) ? a : b).has_value()) ::_exit(3);
      }
    }
    ::usleep(200 + rng() % 3000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";
    auto loaded = LoadFile(path);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().Message();
    // Either document is accepted; mixed or truncated text would fail to load or compare unequal
    // to both.
    EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round;
    // Every replacement keeps mode 0600, including one interrupted by the kill.
    EXPECT_EQ(Mode(path), 0600u);
  }
}

TEST(ConfigPath, HomeFromEnvironment) {
  const char* old_home = std::getenv("PARLOX_HOME");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old_home ? old_home : "";
  ::setenv("PARLOX_HOME", "/tmp/some home", 1);
  // The path is used as given, space included, and the file path is the home folder plus
  // config.yaml.
  EXPECT_EQ(HomeDir().value(), "/tmp/some home");
  EXPECT_EQ(Path().value(), "/tmp/some home/config.yaml");
  ::setenv("PARLOX_HOME", "", 1);
  const char* home = std::getenv("HOME");
  // Skipped when HOME is absent or empty, since no fallback can be predicted then.
  if (home && *home) {
    EXPECT_EQ(HomeDir().value(), (fs::path(home) / ".parlox").string());
  }
  if (old_home) {
    ::setenv("PARLOX_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("PARLOX_HOME");
  }
}

TEST(ConfigPath, LoadAndSaveUseTheApplicationDirectory) {
  TempDir dir;
  auto home = dir.Path() / "home";
  ::setenv("PARLOX_HOME", home.c_str(), 1);
  Config c = Defaults();
  c.lang = "vi";
  ASSERT_TRUE(Save(c).has_value());
  EXPECT_TRUE(fs::exists(home / "config.yaml"));
  auto back = Load();
  ::unsetenv("PARLOX_HOME");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->lang, "vi");
  EXPECT_EQ(back->setup, "");  // the key is present with an empty value
}

TEST(ConfigNormalize, SonioxTranslatesItself) {
  Config c = Defaults();
  c.translate.provider = "google";
  c.Normalize();
  // A non-soniox engine leaves the chosen provider alone.
  EXPECT_EQ(c.translate.provider, "google");
  c.engine = "soniox";
  c.Normalize();
  // Once the engine is soniox, Normalize sets the provider to "none" even though "google" was
  // chosen.
  EXPECT_EQ(c.translate.provider, "none");
}

struct ResolveCase {
  std::string name;
  LLMConfig in;
  // Base URL, fast model and strong model, in the order the cases below give them.
  LLMResolved want;
  bool ready;
};

// Taken together the rows show: a known preset's own URL overrides base_url, a missing model falls
// back to the other given model and then to the preset's default, the cloudflare URL is built from
// the account id and stays empty without one, and Ready() is true only in rows with an API key, a
// URL and a model.
TEST(LLMResolve, PresetsAndFallbacks) {
  const std::string cf = "https://api.cloudflare.com/client/v4/accounts/";
  const std::vector<ResolveCase> cases = {
      {"cloudflare without account",
       {"cloudflare", "", "", "k", "", ""},
       {"", "@cf/qwen/qwen3-30b-a3b-fp8", "@cf/qwen/qwen3-30b-a3b-fp8"},
       false},
      {"cloudflare with account",
       {"cloudflare", "https://ignored", "abc", "k", "", ""},
       {cf + "abc/ai/v1", "@cf/qwen/qwen3-30b-a3b-fp8", "@cf/qwen/qwen3-30b-a3b-fp8"},
       true},
      {"openai with fast model",
       {"openai", "https://ignored", "", "k", "x", ""},
       {"https://api.openai.com/v1", "x", "gpt-6.1-terra"},
       true},
      {"custom with strong model only",
       {"custom", "http://127.0.0.1:9000/v1", "", "k", "", "big"},
       {"http://127.0.0.1:9000/v1", "big", "big"},
       true},
      {"custom with fast model only",
       {"custom", "http://h/v1", "", "k", "small", ""},
       {"http://h/v1", "small", "small"},
       true},
      {"empty preset uses base_url", {"", "http://h/v1", "", "k", "", ""}, {"http://h/v1", "", ""}, false},
      {"no api key",
       {"groq", "", "", "", "", ""},
       {"https://api.groq.com/openai/v1", "openai/gpt-oss-20b", "openai/gpt-oss-120b"},
       false},
      {"deepseek",
       {"deepseek", "", "", "k", "", ""},
       {"https://api.deepseek.com", "deepseek-flash", "deepseek-v4-pro"},
       true},
      {"unknown preset is like custom", {"nope", "", "", "k", "m", ""}, {"", "m", "m"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.in.Resolved(), tc.want);
    EXPECT_EQ(tc.in.Ready(), tc.ready);
  }
  // Eight presets are listed, "custom" is not one of them, and a preset's default fast model can
  // be looked up by its name.
  EXPECT_EQ(LLMPresets().size(), 8u);
  EXPECT_EQ(FindLLMPreset("custom"), nullptr);
  ASSERT_NE(FindLLMPreset("zai"), nullptr);
  EXPECT_EQ(FindLLMPreset("zai")->fast_model, "glm-5.1");
}

// The account id lands in the path of the URL that receives the API key: it
// cannot add segments, a query, a fragment or a host.
TEST(LLMResolve, CloudflareAccountIDCannotChangeTheURL) {
  const std::string base = "https://api.cloudflare.com/client/v4/accounts/";
  // Each character other than letters, digits, '-' and '_' is percent-encoded, '.' and UTF-8 bytes
  // included: "x?y#z" becomes "x%3Fy%23z", so the id stays a single path segment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0123456789abcdef0123456789ABCDEF", base + "0123456789abcdef0123456789ABCDEF/ai/v1"},
      {"a-b_c", base + "a-b_c/ai/v1"},
      {"../../../evil", base + "%2E%2E%2F%2E%2E%2F%2E%2E%2Fevil/ai/v1"},
      {"x?y#z", base + "x%3Fy%23z/ai/v1"},
      {"@evil.example/", base + "%40evil%2Eexample%2F/ai/v1"},
      {" id ", base + "%20id%20/ai/v1"},
      {"tài", base + "t%C3%A0i/ai/v1"},
  };
  for (const auto& [id, want] : cases) {
    LLMConfig c{"cloudflare", "", id, "k", "", ""};
    // Only the account-id segment varies; the prefix and the "/ai/v1" tail are fixed.
    EXPECT_EQ(c.Resolved().base_url, want) << id;
  }
}

TEST(ConfigJSON, RoundTripAndOverlay) {
  Config c = Defaults();
  c.engine = "elevenlabs";
  c.profile.emails = {"an@vnu.edu.vn"};
  c.mcp.http.port = 4655;
  auto j = ToJSON(c);
  // Empty lists become JSON arrays, empty text becomes "", and the legacy openai block is left out
  // of the JSON entirely.
  EXPECT_EQ(j["profile"]["aliases"], base::JSON::array());
  EXPECT_EQ(j["profile"]["name"], "");
  EXPECT_FALSE(j["summary"].contains("openai"));
  EXPECT_EQ(j["mcp"]["http"]["port"], 4655);
  Config back = Defaults();
  ASSERT_TRUE(MergeJSON(back, j).has_value());
  // A full JSON form merged onto defaults restores the Config exactly.
  EXPECT_EQ(back, c);

  // In a patch, null keeps the current value, absent keys stay untouched and unknown keys such as
  // "other" are ignored.
  auto patch = base::ParseJSON(R"({"engine": null, "lang": "vi", "llm": {"preset": "gemini"}, "other": 1})").value();
  ASSERT_TRUE(MergeJSON(back, patch).has_value());
  EXPECT_EQ(back.engine, "elevenlabs");
  EXPECT_EQ(back.lang, "vi");
  EXPECT_EQ(back.llm.preset, "gemini");

  Config before = back;
  auto bad = base::ParseJSON(R"({"lang": "en", "mcp": {"http": {"port": "x"}}})").value();
  auto st = MergeJSON(back, bad);
  ASSERT_FALSE(st.has_value());
  // A wrong type fails with the dotted path of the key that held it.
  EXPECT_EQ(st.error().Message(), "config: mcp.http.port: expected an integer");
  // The failed merge leaves the Config as it was, even the valid "lang" in the same patch, so a
  // merge is applied whole or not at all.
  EXPECT_EQ(back, before);
}

}  // namespace
}  // namespace parlox::config
