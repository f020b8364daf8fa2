// The GTK window under a real X server (run through xsession.sh): the page's
// transport, the injected runtime and bridge, events, and what the window refuses.
#include "desktop/window.h"

#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/main_loop.h"
#include "desktop/start_failure.h"
#include "desktop/web_processes.h"
#include "shell/bridge.h"
#include "shell/log.h"
#include "support/wait.h"

namespace parlox::desktop {
namespace {

// WebKit's first page load on a busy machine (the processes start, the page loads).
constexpr std::chrono::milliseconds kPageLoadPatience{60'000};

constexpr std::string_view kPage = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";

// Runs the window on this (the main) thread with `handler` and `bridge`, and
// `script` on another thread once the page has loaded; the window closes when
// the script returns.
void RunWindow(httpd::Handler handler, const shell::Bridge& bridge, const std::function<void(WebWindow&)>& script,
               GtkOptions gtk = {}) {
  // Declared outside the on_window lambda so the script thread outlives it; assigning an empty
  // jthread after Run returns joins that thread before the status is checked.
  std::jthread driver;
  // The driver thread starts from on_window, so the script runs off the main thread while Run's
  // GTK loop keeps serving the window.
  gtk.on_window = [&](const std::shared_ptr<WebWindow>& w) {
    // Copying the shared_ptr keeps the window object alive in the driver thread, whatever the
    // framework does with its own reference.
    driver = std::jthread([w, &script] {
      EXPECT_TRUE(test::WaitUntil(
          [&] {
            // (the blank document before the page is "complete" too)
            auto state = w->Evaluate("return location.origin + ' ' + document.readyState");
            // The origin is matched too, because the blank document before the page also reports
            // "complete"; only the real page has this origin.
            return state && *state == "parlox-app://parlox complete";
          },
          kPageLoadPatience));
      // The script runs even if the wait failed, so Quit is always reached and Run can return
      // instead of hanging.
      script(*w);
      // Ends the loop inside Run; the script must already have returned, because the window closes
      // with it.
      w->Quit();
    });
  };
  shell::WindowOptions opts;
  // Falls back to /tmp when HOME is unset, so the web data directory always has a parent.
  opts.data_dir = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/webview-test";
  shell::WindowHooks hooks;
  hooks.before_close = [](shell::Window&) { return false; };
  auto fw = NewGtkFramework(gtk);
  // Blocks this thread in the window's loop until Quit; the cancel context comes from Background,
  // so nothing else ends it early.
  auto st = fw->Run(opts, std::move(handler), bridge, std::move(hooks), base::WithCancel(base::Background()));
  // Joins the driver before the assertion, so a failed Run still waits for the script and its
  // EXPECTs before the test moves on.
  driver = {};
  ASSERT_TRUE(st) << st.error().Message();
}

// Serves the test page at "/" and hands every other request to `rest`.
httpd::Handler PageAnd(httpd::Handler rest) {
  // rest is captured by value because the returned handler outlives the argument.
  return [rest](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.Path() == "/") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(kPage);
      return;
    }
    // A null rest, as several tests pass, makes every path except "/" answer 404.
    if (rest) {
      rest(w, r);
      return;
    }
    w.WriteHeader(404);
  };
}

// On a failed evaluation this records the script and its error and returns null JSON, so a later
// comparison fails instead of dereferencing an empty result.
base::JSON Eval(WebWindow& w, std::string_view script) {
  auto v = w.Evaluate(script);
  EXPECT_TRUE(v) << script << ": " << (v ? "" : v.error().Message());
  return v ? *v : base::JSON();
}

TEST(DesktopWindow, BridgeCallsRoundTripAndFailuresRejectWithTheirText) {
  shell::Bridge bridge;
  // The arguments arrive as one JSON array, so Echo(1, "two", {...}) resolves to [1, "two",
  // {...}].
  bridge.Add("Echo", [](const base::JSON& args) -> base::Result<base::JSON> { return args; });
  // Per the check below, a null result resolves in the page as undefined, not null.
  bridge.Add("Nothing", [](const base::JSON&) -> base::Result<base::JSON> { return nullptr; });
  bridge.Add("Fail",
             [](const base::JSON&) -> base::Result<base::JSON> { return base::Fail(base::Errorf("it broke")); });
  RunWindow(PageAnd(nullptr), bridge, [](WebWindow& w) {
    EXPECT_EQ(Eval(w, "return typeof window.runtime.WindowSetAlwaysOnTop"), "function");
    // The keys come back sorted (Echo, Fail, Nothing) rather than in the order they were added
    // (Echo, Nothing, Fail).
    EXPECT_EQ(Eval(w, "return Object.keys(window.go.main.DesktopBridge)"),
              base::JSON::parse(R"(["Echo","Fail","Nothing"])"));
    EXPECT_EQ(Eval(w, R"(return await window.go.main.DesktopBridge.Echo(1, "two", {a: [true, null]}))"),
              base::JSON::parse(R"([1, "two", {"a": [true, null]}])"));
    EXPECT_EQ(Eval(w, "const v = await window.go.main.DesktopBridge.Nothing(); return v === undefined"), true);
    // A failing method rejects with its error's text as a plain string, which the catch returns
    // unchanged.
    EXPECT_EQ(
        Eval(w, R"(try { await window.go.main.DesktopBridge.Fail(); return "resolved"; } catch (e) { return e; })"),
        "it broke");
    // The window runtime answers from the GTK window itself.
    EXPECT_EQ(Eval(w, "const s = await window.runtime.WindowGetSize(); return s.w > 0 && s.h > 0"), true);
  });
}

TEST(DesktopWindow, RequestsReachTheHandlerWithBodyAndHeaders) {
  shell::Bridge bridge;
  auto handler = PageAnd([](httpd::ResponseWriter& w, httpd::Request& r) {
    // The body is read in 64 KiB chunks until a read fails or returns zero; reads, bytes and a
    // byte sum let the page confirm every byte arrived.
    size_t bytes = 0, reads = 0;
    // The 8 MiB body of bytes 0..250 sums to at most 250 × 8,388,608 ≈ 2.1e9, below the unsigned
    // limit, so the sum cannot wrap before the comparison.
    unsigned sum = 0;
    char buf[64 * 1024];
    for (;;) {
      auto n = r.Body()->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      ++reads;
      bytes += *n;
      for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
    }
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Answer", "yes");
    // The status depends on the path: /api/missing gets 404 and every other path gets 201, which
    // also checks that a handler's status is passed through.
    w.WriteHeader(r.Path() == "/api/missing" ? 404 : 201);
    w.Write(base::DumpJSON({{"method", r.method},
                            {"target", r.target},
                            {"bytes", bytes},
                            {"reads", reads},
                            {"sum", sum},
                            {"header", r.headers.Get("X-Test")}}));
  });
  RunWindow(handler, bridge, [](WebWindow& w) {
    // 8 MB of bytes 0..250: read in many chunks, every byte arriving.
    auto got = Eval(w, R"(
      const body = new Uint8Array(8 * 1024 * 1024);
      let sum = 0;
      for (let i = 0; i < body.length; i++) { body[i] = i % 251; sum += i % 251; }
      const r = await fetch("/api/echo?x=1%202", {method: "POST", body, headers: {"X-Test": "hé"}});
      const j = await r.json();
      return {status: r.status, answer: r.headers.get("X-Answer"), sum, j};)");
    EXPECT_EQ(got["status"], 201);
    EXPECT_EQ(got["answer"], "yes");
    EXPECT_EQ(got["j"]["method"], "POST");
    // The target keeps the query's percent-encoding ("%202") as it was sent, without decoding it.
    EXPECT_EQ(got["j"]["target"], "/api/echo?x=1%202");
    EXPECT_EQ(got["j"]["bytes"], 8 * 1024 * 1024);
    // A full-buffer read would take 128 reads for 8 MiB, but the test only requires more than one,
    // which shows the body is streamed.
    EXPECT_GT(got["j"]["reads"].get<int>(), 1);
    EXPECT_EQ(got["j"]["sum"], got["sum"]);
    auto missing = Eval(w, R"(const r = await fetch("/api/missing"); return r.status;)");
    EXPECT_EQ(missing, 404);
  });
}

TEST(DesktopWindow, AFlushedAnswerReachesThePageWhenFlushed) {
  shell::Bridge bridge;
  test::Notification release;
  // The handler flushes "first\n" and then blocks on release, so the page can read that piece only
  // if Flush delivered it while the handler is still running.
  auto handler = PageAnd([&release](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("first\n");
    w.Flush();
    release.WaitFor();
    w.Write("second\n");
  });
  RunWindow(handler, bridge, [&release](WebWindow& w) {
    // The first piece arrives while the handler still waits.
    auto first = Eval(w, R"(
      const r = await fetch("/api/stream");
      window.reader = r.body.getReader();
      const {value} = await window.reader.read();
      return new TextDecoder().decode(value);)");
    EXPECT_EQ(first, "first\n");
    // Unblocks the handler only after the first piece has been read, so the two pieces arrive
    // separately.
    release.Notify();
    auto rest = Eval(w, R"(
      let text = "";
      for (;;) { const {value, done} = await window.reader.read(); if (done) break; text += new TextDecoder().decode(value); }
      return text;)");
    EXPECT_EQ(rest, "second\n");
  });
}

TEST(DesktopWindow, EventsArriveAsJSONData) {
  shell::Bridge bridge;
  RunWindow(PageAnd(nullptr), bridge, [](WebWindow& w) {
    // The rest parameter collects each emit's arguments into an array, so every entry in got is
    // the argument list of one event.
    Eval(w, R"(window.got = []; window.runtime.EventsOn("e", (...a) => window.got.push(a)); return 0;)");
    // The text holds a closing script tag, quotes, a backslash, a newline and U+2028; it must
    // arrive unchanged and must not run as script.
    const base::JSON hostile = {{"text", "</script><script>window.hacked = 1</script>'\"\\\n\u2028"}};
    w.Emit("e", hostile);
    // A null payload arrives as no arguments at all, which gives the empty array in got.
    w.Emit("e", nullptr);
    // "other" has no listener, so only two entries are expected.
    w.Emit("other", 1);
    // Delivery is not assumed to be immediate, so the test polls until both events are recorded.
    ASSERT_TRUE(test::WaitUntil([&] { return Eval(w, "return window.got.length") == 2; }));
    EXPECT_EQ(Eval(w, "return window.got"), base::JSON::array({base::JSON::array({hostile}), base::JSON::array()}));
    EXPECT_EQ(Eval(w, "return window.hacked === undefined"), true);
  });
}

TEST(DesktopWindow, OtherPagesAndAddressesAreRefused) {
  shell::Bridge bridge;
  std::mutex mu;
  std::vector<std::string> opened;
  GtkOptions gtk;
  // open_url records the URL and launches nothing; the mutex guards opened between the caller of
  // open_url and the script thread that reads it.
  gtk.open_url = [&](const std::string& url) {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return true;
  };
  RunWindow(
      PageAnd(nullptr), bridge,
      [&](WebWindow& w) {
        struct Case {
          const char* url;
          bool opens;
        } cases[] = {
            {"https://example.com/a?b=c", true}, {"http://localhost:1/", true},   {"file:///etc/passwd", false},
            {"javascript:alert(1)", false},      {"parlox-app://parlox/", false}, {"", false},
        };
        for (const auto& c : cases) {
          // DumpJSON turns the URL into a quoted JS string literal; the doubled braces are fmt's
          // escapes for literal braces.
          auto got = w.Evaluate(fmt::format(
              R"(try {{ await window.runtime.BrowserOpenURL({}); return "opened"; }} catch (e) {{ return e; }})",
              base::DumpJSON(c.url)));
          ASSERT_TRUE(got);
          EXPECT_EQ(*got == "opened", c.opens) << c.url << ": " << got->dump();
        }
        {
          std::lock_guard lock(mu);
          // The exact list shows that refused addresses never reached open_url.
          EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b=c", "http://localhost:1/"}));
        }
        // Navigation away and new windows are refused: the page stays.
        Eval(
            w,
            R"(window.marker = 1; window.open("https://example.com/"); location.href = "https://example.com/"; return 0;)");
        // A refused navigation produces nothing to wait for, so a fixed pause gives any navigation
        // time to happen before the checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a navigation to happen
        EXPECT_EQ(Eval(w, "return window.marker"), 1);
        EXPECT_EQ(w.URI(), "parlox-app://parlox/");
      },
      gtk);
}

// The page's web process ends, as WebKitGTK's crash or the system's
// out-of-memory killer ends it: a new one is started and the page loaded
// again, answering as before, each time.
TEST(DesktopWindow, APageWhoseWebProcessEndsIsLoadedAgain) {
  shell::Bridge bridge;
  bridge.Add("Echo", [](const base::JSON& args) -> base::Result<base::JSON> { return args; });
  std::mutex mu;
  std::vector<std::string> log;
  // The sink collects the window's log lines from any thread; it is reset after RunWindow so the
  // captured locals are not used after the test.
  shell::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    log.emplace_back(line);
  });
  RunWindow(PageAnd(nullptr), bridge, [&](WebWindow& w) {
    struct Case {
      const char* name;
      int signal;
    } cases[] = {{"a crash", SIGABRT}, {"the out-of-memory killer", SIGKILL}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The marker lives only in the current document, so the wait below succeeds only after a
      // fresh load.
      Eval(w, "window.loadedBefore = true; return 0");
      const std::set<pid_t> before = WebProcesses();
      // Exactly one WebKit web process started by this test must exist for the kill to target the
      // page's process.
      ASSERT_EQ(before.size(), 1u) << "the page's web process";
      ASSERT_EQ(::kill(*before.begin(), c.signal), 0);
      EXPECT_TRUE(test::WaitUntil(
          [&] {
            auto answer = w.Evaluate(
                "return document.readyState === 'complete' && window.loadedBefore === undefined && "
                "location.href");
            return answer && *answer == "parlox-app://parlox/";
          },
          kPageLoadPatience))
          << "the page is loaded again";
      EXPECT_EQ(Eval(w, R"(return await window.go.main.DesktopBridge.Echo("again"))"),
                base::JSON::parse(R"(["again"])"));
      const std::set<pid_t> after = WebProcesses();
      EXPECT_EQ(after.size(), 1u);
      // The reloaded page runs in a new process, so the old pid must be gone from the set.
      EXPECT_FALSE(after.contains(*before.begin()));
    }
  });
  shell::SetLogSink(nullptr);
  std::lock_guard lock(mu);
  // One log line is expected per ended process, two in all; only the first, from SIGABRT, has its
  // text checked.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("window: the page's web process ended (it crashed): loading the page again"), std::string::npos)
      << log[0];
}

// A start that fails before its window shows why in a dialog, which stays
// until the user closes it: the reason in plain words, and the system's
// words on a line of details below, which can be selected and copied.
TEST(StartFailure, TheReasonIsShownUntilTheUserClosesIt) {
  struct Seen {
    std::string title;
    std::string heading;
    std::string reason;
    std::vector<std::string> details;  // the text of each line of details
    bool selectable = false;
  };
  // The unary + turns the captureless lambda into a plain function pointer, which g_timeout_add
  // needs.
  const auto answer = +[](gpointer data) -> gboolean {
    GtkWidget* dialog = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
    }
    g_list_free(tops);
    // Until a mapped message dialog exists, the source stays installed and is checked again every
    // 20 ms.
    if (!dialog) return G_SOURCE_CONTINUE;
    auto* s = static_cast<Seen*>(data);
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    s->title = gtk_window_get_title(GTK_WINDOW(dialog));
    s->heading = text ? text : "";
    s->reason = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    GList* shown =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* l = shown; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      // Only labels named kStartFailureDetailName count as detail lines, and hidden ones are
      // skipped, so an unmapped details label is not reported.
      if (!GTK_IS_LABEL(w) || gtk_widget_get_name(w) != std::string(kStartFailureDetailName)) continue;
      if (!gtk_widget_get_mapped(w)) continue;
      s->details.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
      s->selectable = gtk_label_get_selectable(GTK_LABEL(w));
    }
    g_list_free(shown);
    // Answering the dialog with a response closes it, which lets ShowStartFailure return;
    // G_SOURCE_REMOVE stops the timer.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    return G_SOURCE_REMOVE;
  };
  const std::string reason =
      "Parlox keeps your meetings and settings in the folder /home/u/.parlox, but the disk it is on can only be read "
      "(it is mounted read-only).\n\nMake that disk writable again, or set PARLOX_HOME to a folder on another disk.";
  Seen seen;
  // The answer is scheduled first, because ShowStartFailure does not return while its dialog is
  // open.
  g_timeout_add(20, answer, &seen);
  EXPECT_TRUE(ShowStartFailure(reason, "open /home/u/.parlox/parlox.lock: Read-only file system"));
  EXPECT_EQ(seen.title, "Parlox");
  EXPECT_EQ(seen.heading, "Parlox could not start");
  EXPECT_EQ(seen.reason, reason);
  // The system's words are shown after a "Details: " prefix on a single line.
  EXPECT_THAT(seen.details, ::testing::ElementsAre("Details: open /home/u/.parlox/parlox.lock: Read-only file system"));
  EXPECT_TRUE(seen.selectable);

  // A reason that is the system's words itself has no line of details.
  Seen plain;
  g_timeout_add(20, answer, &plain);
  // With the reason as the only argument, there is no line of details.
  EXPECT_TRUE(ShowStartFailure("another Parlox holds /home/u/.parlox/parlox.lock but does not answer"));
  EXPECT_EQ(plain.reason, "another Parlox holds /home/u/.parlox/parlox.lock but does not answer");
  EXPECT_THAT(plain.details, ::testing::IsEmpty());
}

}  // namespace
}  // namespace parlox::desktop
