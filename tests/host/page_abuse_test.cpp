// The bridge and the window under abuse: text the native side cannot read, absurd nesting, floods
// of calls, reloads, the context menu and navigation off the launcher's page.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/build_config.hpp"
#include "host/bridge_call.hpp"
#include "host/page_harness.hpp"
#include "host/task_pool.hpp"

namespace murvek::test {
namespace {

using host::CommandKind;
using host::CommandTable;
using host::Reply;
using nlohmann::json;

std::string rejection(PageHarness& page, const std::string& call) {
  return page.eval("try { await " + call + "; return 'resolved'; } catch (e) { return e; }");
}

CommandTable echo_commands() {
  auto echo = [](const AppHandle&, const json& args) { return Reply::success(args); };
  return {{"echo_sync", CommandKind::Sync, echo}, {"echo_async", CommandKind::Async, echo}};
}

// Every call settles, whatever its text: a lone surrogate survives JSON.stringify as an escape
// that no JSON reader accepts.
TEST(PageAbuse, CallsWhoseTextCannotBeReadStillSettle) {
  PageHarness page({echo_commands()});
  struct Case {
    const char* call;
    std::string starts_with;
  };
  const Case cases[] = {
      {"murvek.call('echo_sync', {s: '\\uD800'})", "Ungültige Argumente für Befehl echo_sync: "},
      {"murvek.call('echo_async', {s: 'a\\uDFFFb'})",
       "Ungültige Argumente für Befehl echo_async: "},
      {"murvek.call('event.subscribe', {event: '\\uD800', handler: 1})",
       "Ungültige Argumente für Befehl event.subscribe: "},
      {"murvek.call('echo\\uD800')", "Ungültiger Aufruf"},
      {"murvek.call('echo_sync', () => 1)", "Ungültige Argumente für Befehl echo_sync: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string text = rejection(page, c.call);
    EXPECT_TRUE(text.starts_with(c.starts_with)) << text;
  }
  // The bridge goes on answering, and well-formed surrogate pairs are text like any other.
  EXPECT_EQ(page.eval("return await murvek.call('echo_async', {s: '\\uD83D\\uDE00'});"),
            (json{{"s", "\xF0\x9F\x98\x80"}}));
}

// Sends raw call text as the bridge object would and answers the raw reply envelope.
json raw_call(PageHarness& page, const std::string& text_expression) {
  return page.eval(R"JS(
    const text = )JS" +
                   text_expression + R"JS(;
    const reply = new Promise((resolve) => document.addEventListener('murvek-reply', (e) => {
      const r = JSON.parse(e.detail);
      if (r.id === 999999) resolve(r);
    }));
    document.dispatchEvent(new CustomEvent('murvek-call', {detail: text}));
    return await reply;)JS");
}

TEST(PageAbuse, ArgumentsNestedTooDeeplyAreRefused) {
  PageHarness page({echo_commands()});
  const std::string depth_error =
      "Ungültige Argumente für Befehl echo_sync: verschachtelt tiefer als " +
      std::to_string(host::kMaxArgumentDepth) + " Ebenen";
  // Deeper than JSON.stringify can go, so written by hand.
  EXPECT_EQ(
      raw_call(page,
               R"('999999\n"echo_sync"\n{"v":' + '['.repeat(100000) + ']'.repeat(100000) + '}')"),
      (json{{"id", 999999}, {"ok", false}, {"value", depth_error}}));
  EXPECT_EQ(page.eval("let v = 1; for (let i = 0; i < " + std::to_string(host::kMaxArgumentDepth) +
                      "; ++i) v = [v]; try { await murvek.call('echo_sync', {v}); return "
                      "'resolved'; } catch (e) { return e; }"),
            depth_error);
  // At the limit the value is still taken: the argument object is the first level.
  const json deepest =
      page.eval("let v = 1; for (let i = 1; i < " + std::to_string(host::kMaxArgumentDepth) +
                "; ++i) v = [v]; const back = await murvek.call('echo_async', "
                "{v}); let d = 1; for (let x = back.v; Array.isArray(x); x = "
                "x[0]) ++d; return d;");
  EXPECT_EQ(deepest, host::kMaxArgumentDepth);
  EXPECT_EQ(page.eval("return await murvek.call('echo_sync', {a: 1});"), (json{{"a", 1}}));
}

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  return -1;
}

// A flood of asynchronous calls runs on the bounded pool: every call settles, the thread count
// stays put, and the figures are printed for the record.
TEST(PageAbuse, TenThousandConcurrentCallsSettleOnABoundedPool) {
  constexpr int kCalls = 10000;
  CommandTable table = {{"nap", CommandKind::Async, [](const AppHandle&, const json& a) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                           return Reply::success(a.at("n"));
                         }}};
  PageHarness page({table});
  page.eval("await murvek.call('nap', {n: 0}); return null;");  // the pool has started
  const long threads_before = status_field("Threads");
  const long rss_before = status_field("VmRSS");

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::atomic<long> peak_rss{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), status_field("Threads"));
      peak_rss = std::max(peak_rss.load(), status_field("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const json sum =
      page.eval("const calls = []; for (let n = 1; n <= " + std::to_string(kCalls) +
                "; ++n) calls.push(murvek.call('nap', {n})); const got = await Promise.all(calls); "
                "return got.reduce((a, b) => a + b, 0);");
  sampling = false;
  sampler.join();

  EXPECT_EQ(sum, static_cast<long>(kCalls) * (kCalls + 1) / 2);
  std::cout << "threads before " << threads_before << ", peak " << peak_threads << "; VmRSS before "
            << rss_before << " kB, peak " << peak_rss << " kB, VmHWM " << status_field("VmHWM")
            << " kB\n";
  RecordProperty("peak_threads", std::to_string(peak_threads.load()));
  RecordProperty("peak_rss_kb", std::to_string(peak_rss.load()));
  // The pool's workers and, at most, a few threads of the web view's own.
  EXPECT_LE(peak_threads - threads_before, static_cast<long>(host::kCommandWorkers) + 8);
}

// A command that waits until the test lets it go, logging the order in which calls started.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int released = 0;
  std::vector<int> started;

  host::CommandBody body() {
    return [this](const AppHandle&, const json& args) {
      std::unique_lock lock(mutex);
      started.push_back(args.at("n").get<int>());
      cv.notify_all();
      cv.wait(lock, [&] { return released > 0; });
      --released;
      return Reply::success(args.at("n"));
    };
  }
  void release(int n) {
    std::lock_guard lock(mutex);
    released += n;
    cv.notify_all();
  }
  std::vector<int> order() {
    std::lock_guard lock(mutex);
    return started;
  }
};

TEST(PageAbuse, CallsBeyondThePoolWaitInOrderWhileFewerRunSideBySide) {
  auto gate = std::make_shared<Gate>();
  CommandTable table = {{"hold", CommandKind::Async, gate->body()},
                        {"quick", CommandKind::Async,
                         [](const AppHandle&, const json&) { return Reply::success("ok"); }}};
  PageHarness page({table});
  const int pool = static_cast<int>(host::kCommandWorkers);

  // A few held calls (a download, a self-update check) never keep another from running.
  page.eval(
      "window.held = []; for (let n = 1; n <= 3; ++n) held.push(murvek.call('hold', {n}));"
      " return null;");
  EXPECT_EQ(page.eval("return await murvek.call('quick');"), "ok");

  // Fill the pool and more: the rest wait and start in the order they were made.
  page.eval("for (let n = 4; n <= " + std::to_string(pool + 6) +
            "; ++n) held.push(murvek.call('hold', {n})); return null;");
  auto started_count = [&](int n) {
    for (int i = 0; i < 500 && static_cast<int>(gate->order().size()) < n; ++i) page.pump(10ms);
    page.pump(100ms);  // time for one more to start wrongly
    return static_cast<int>(gate->order().size());
  };
  ASSERT_EQ(started_count(pool), pool);

  // Each call that ends makes room for exactly the next waiting one.
  for (int next = pool + 1; next <= pool + 6; ++next) {
    gate->release(1);
    ASSERT_EQ(started_count(next), next);
    EXPECT_EQ(gate->order().back(), next);
  }
  gate->release(pool + 6);
  EXPECT_EQ(page.eval("return (await Promise.all(held)).length;"), pool + 6);
}

// The version checks have workers of their own: they answer while every command worker is held
// (downloads from a server that trickles) and more calls wait behind them.
TEST(PageAbuse, ChecksAnswerWhileEveryCommandWorkerIsHeld) {
  auto gate = std::make_shared<Gate>();
  CommandTable table = {{"hold", CommandKind::Async, gate->body()},
                        {"check", CommandKind::Check,
                         [](const AppHandle&, const json&) { return Reply::success("checked"); }}};
  PageHarness page({table});
  const int pool = static_cast<int>(host::kCommandWorkers);
  page.eval("window.held = []; for (let n = 1; n <= " + std::to_string(pool + 4) +
            "; ++n) held.push(murvek.call('hold', {n})); return null;");
  for (int i = 0; i < 500 && static_cast<int>(gate->order().size()) < pool; ++i) page.pump(10ms);
  ASSERT_EQ(static_cast<int>(gate->order().size()), pool);

  EXPECT_EQ(page.eval("return await murvek.call('check');"), "checked");
  gate->release(pool + 4);
  EXPECT_EQ(page.eval("return (await Promise.all(held)).length;"), pool + 4);
}

// Reloads the page and waits until the new document has set up its bridge object.
void reload(PageHarness& page) {
  page.eval("window.beforeReload = true; return null;");
  ASSERT_TRUE(page.load([&] { webkit_web_view_reload(page.view()); }));
  ASSERT_TRUE(page.wait_for("!window.beforeReload && document.readyState === 'complete'", 10s));
}

// After a reload the new page's listeners alone receive events, once each, and the old page's
// subscriptions are gone (handler ids restart with every document).
TEST(PageAbuse, SubscriptionsEndWithTheirPageLoad) {
  PageHarness page({});
  const std::string subscribe =
      "window.got = []; await murvek.listen('tick', (e) => got.push(e.payload)); return null;";
  page.eval(subscribe);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    reload(page);
    page.emit("tick", 0);
    page.pump(200ms);
    EXPECT_EQ(page.eval("return window.got ?? 'nothing';"), "nothing");  // nobody listens yet
    page.eval(subscribe);
    page.emit("tick", i + 1);
    ASSERT_TRUE(page.wait_for("got.length > 0"));
    page.pump(200ms);
    EXPECT_EQ(page.eval("return got;"), json::array({i + 1}));
  }
}

// A right click on the page opens no menu of any kind: no Back, Forward, Reload.
TEST(PageAbuse, NoContextMenu) {
  PageHarness page({});
  page.eval(
      "window.menus = 0; document.addEventListener('contextmenu', () => ++menus); "
      "return null;");
  int offered = 0;  // reaches a handler after the window's own: a menu would be shown
  gulong probe = g_signal_connect(page.view(), "context-menu",
                                  G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                 WebKitHitTestResult*, gpointer data) -> gboolean {
                                    ++*static_cast<int*>(data);
                                    return FALSE;
                                  }),
                                  &offered);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(page.view()));
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = 300;
    event->button.y = 300;
    event->button.button = GDK_BUTTON_SECONDARY;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON3_MASK : 0;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
    page.pump(100ms);
  }
  ASSERT_TRUE(page.wait_for("menus === 1"));  // the click reached the page
  page.pump(300ms);
  EXPECT_EQ(offered, 0);
  int popups = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP)
      ++popups;
  g_list_free(toplevels);
  EXPECT_EQ(popups, 0);
  g_signal_handler_disconnect(page.view(), probe);
}

// Whatever asks the window to go elsewhere (a dropped link loads its URL like this), it stays on
// its own page with its bridge.
TEST(PageAbuse, TheWindowNeverLeavesItsPage) {
  PageHarness page({});
  const std::string home = page.eval("return location.href;");
  ASSERT_EQ(home, "murvek://localhost/");
  page.eval("window.marker = 7; return null;");
  for (const char* uri :
       {"about:blank", "data:text/html,<h1>fremd</h1>", "about:srcdoc", "file:///etc/passwd",
        "https://downloads.korrin-games.example/", "murvek://localhost.example/"}) {
    SCOPED_TRACE(uri);
    webkit_web_view_load_uri(page.view(), uri);
    page.pump(300ms);
    EXPECT_STREQ(webkit_web_view_get_uri(page.view()), home.c_str());
    EXPECT_EQ(page.eval("return [location.href, window.marker, typeof murvek.call];"),
              json::array({home, 7, "function"}));
  }
  // The page may still go to its own other paths.
  ASSERT_TRUE(page.load([&] { page.eval("location.href = '/index'; return null;"); }));
  ASSERT_TRUE(page.wait_for("location.pathname === '/index'"));
}

}  // namespace
}  // namespace murvek::test
