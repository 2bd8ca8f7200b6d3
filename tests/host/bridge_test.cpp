// The command bridge in the real web view: calls, argument errors, permissions, events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/build_config.hpp"
#include "host/page_harness.hpp"

namespace murvek::test {
namespace {

using host::CommandKind;
using host::CommandTable;
using host::Reply;
using nlohmann::json;

// Awaits `call` in the page and gives back what it was rejected with. A call that succeeds yields
// the text 'resolved' instead, so comparing with an expected message also fails when nothing was
// refused.
std::string rejection(PageHarness& page, const std::string& call) {
  return page.eval("try { await " + call + "; return 'resolved'; } catch (e) { return e; }");
}

TEST(Bridge, LauncherCommandsAnswerAndMalformedCallsAreRejected) {
  PageHarness page({host::launcher_commands("https://127.0.0.1:9/downloads")});
  EXPECT_EQ(page.eval("return await murvek.call('get_launcher_version');"), LAUNCHER_VERSION);
  // Command names are matched with their case, and the message repeats the name as the page wrote
  // it.
  EXPECT_EQ(rejection(page, "murvek.call('Get_Launcher_Version')"),
            "Befehl Get_Launcher_Version nicht gefunden");

  // Only the parts a page author needs are checked, the command and the argument's name, not the
  // whole wording.
  std::string missing = rejection(page, "murvek.call('change_install_path', {})");
  EXPECT_NE(missing.find("change_install_path"), std::string::npos) << missing;
  EXPECT_NE(missing.find("newPath"), std::string::npos) << missing;
  // A wrong type must be told apart from a missing argument: this message also names the expected
  // type.
  std::string mistyped = rejection(page, "murvek.call('change_install_path', {newPath: 42})");
  EXPECT_NE(mistyped.find("newPath"), std::string::npos) << mistyped;
  EXPECT_NE(mistyped.find("string"), std::string::npos) << mistyped;
  EXPECT_NE(mistyped, missing);
  // Neither call got as far as writing settings.
  EXPECT_FALSE(std::filesystem::exists(page.data_dir() / "settings.json"));

  // Arguments a command does not know are ignored, whatever their type, so both calls give the
  // same answer.
  EXPECT_EQ(page.eval("return await murvek.call('check_game_installed', {a: 1, b: [2], c: null});"),
            page.eval("return await murvek.call('check_game_installed');"));

  // A value JSON cannot carry rejects instead of leaving the promise pending.
  EXPECT_NE(rejection(page, "murvek.call('get_launcher_version', {n: 1n})"), "resolved");
}

// Three kinds of refusal are told apart here: a known command that is not permitted, a permitted
// command with an argument that is not, and a name without a handler.
TEST(Bridge, BuiltinsOutsideThePermissionSetAreRefused) {
  PageHarness page({});
  for (const char* op : {"window.close", "shell.kill", "webview.set_zoom", "opener.open_path"}) {
    std::string text = rejection(page, std::string("murvek.call('") + op + "')");
    EXPECT_EQ(text, std::string("Befehl ") + op + " ist nicht erlaubt") << op;
  }
  std::string local =
      rejection(page, "murvek.call('opener.open_url', {url: 'file:///etc/passwd'})");
  // Only the start is compared, since the text may go on after the refusal.
  EXPECT_TRUE(local.starts_with("Befehl opener.open_url ist nicht erlaubt")) << local;
  std::string spawn = rejection(page, "murvek.call('shell.spawn', {program: 'sh'})");
  // This refusal names the program and not the command, so it was the argument that was turned
  // down.
  EXPECT_EQ(spawn, "Programm sh ist nicht erlaubt");
  // The counterpart to the refusals: a permitted builtin does answer on the same page.
  EXPECT_EQ(page.eval("return await murvek.call('window.title');"), "Murvek Launcher");
  // The host offers nothing it has no handler for.
  for (const char* op : {"path.resolve_directory", "window.monitors", "tray.new"})
    EXPECT_EQ(rejection(page, std::string("murvek.call('") + op + "')"),
              std::string("Befehl ") + op + " nicht gefunden")
        << op;
}

// Permissions hang on the window's label. The title, which the default window may read, is refused
// here.
TEST(Bridge, AnotherWindowLabelGetsNoBuiltins) {
  PageOptions options;
  options.window_label = "other";
  PageHarness page(std::move(options));
  EXPECT_EQ(rejection(page, "murvek.call('window.title')"),
            "Befehl window.title ist nicht erlaubt");
  // Listening is itself a command underneath, so the refusal names event.subscribe and not listen.
  EXPECT_EQ(rejection(page, "murvek.listen('x', () => {})"),
            "Befehl event.subscribe ist nicht erlaubt");
}

// Frames never load foreign content (no navigation leaves murvek://localhost/, in any frame),
// and a frame of our own has neither the bridge nor the handler.
TEST(Bridge, FramesLoadNothingForeignAndHaveNoBridge) {
  PageHarness page({});
  // The data: and srcdoc frames carry a script that would post 'ran' to this page, so an empty
  // `probed` after the wait means that neither script ran. The sandbox allows scripts, so it is
  // not the sandbox attribute that keeps the second one quiet. The last frame has no source and
  // shares our origin, which lets the page look into its window for the bridge and the handler.
  json seen = page.eval(R"JS(
    window.probed = [];
    window.addEventListener('message', (e) => probed.push(e.data));
    const probe = `<script>parent.postMessage('ran', '*');<\/script>`;
    for (const src of ['data:text/html,' + encodeURIComponent(probe), 'about:blank#x',
                       'https://downloads.korrin-games.example/']) {
      const frame = document.createElement('iframe');
      frame.src = src;
      document.body.appendChild(frame);
    }
    const sandboxed = document.createElement('iframe');
    sandboxed.sandbox = 'allow-scripts';
    sandboxed.srcdoc = probe;
    document.body.appendChild(sandboxed);

    const own = document.createElement('iframe');
    document.body.appendChild(own);
    await new Promise((r) => setTimeout(r, 500));
    return {probed, bridge: typeof own.contentWindow.murvek,
            handler: typeof own.contentWindow.webkit?.messageHandlers?.murvek};
  )JS");
  EXPECT_EQ(seen["probed"], json::array());
  EXPECT_EQ(seen["bridge"], "undefined");
  EXPECT_EQ(seen["handler"], "undefined");
  // The top page itself has the bridge but not the raw handler, which lives in its own world.
  EXPECT_EQ(page.eval("return typeof window.webkit?.messageHandlers?.murvek;"), "undefined");
  EXPECT_EQ(page.eval("return typeof window.murvek.call;"), "function");
}

// Tries both ways out, assigning the location and opening a new window. Pumping after each gives a
// navigation time to happen before the address is compared; the bridge must still be there
// afterwards.
TEST(Bridge, TheWindowNeverLeavesTheLauncherPage) {
  PageHarness page({});
  const std::string home = page.eval("return location.href;");
  EXPECT_EQ(home, "murvek://localhost/");
  page.eval("location.href = 'https://downloads.korrin-games.example/'; return null;");
  page.pump(300ms);
  page.eval("window.open('https://downloads.korrin-games.example/', '_blank'); return null;");
  page.pump(300ms);
  EXPECT_EQ(page.eval("return location.href;"), home);
  EXPECT_EQ(page.eval("return typeof window.murvek.call;"), "function");
}

TEST(Bridge, EventsReachOnlyListenersThatExistWhenSent) {
  PageHarness page({});
  page.eval("window.got = []; return null;");
  page.emit("early", json{{"n", 1}});
  // Lets the first event run its course before anyone listens; otherwise it could still be under
  // way when the listener is added.
  page.pump(100ms);
  page.eval("window.sub = await murvek.listen('early', (e) => got.push(e)); return null;");
  page.pump(100ms);
  // An event sent before the listener existed is not kept and delivered later.
  EXPECT_EQ(page.eval("return got.length;"), 0);

  page.emit("early", json{{"n", 2}});
  ASSERT_TRUE(page.wait_for("got.length === 1"));
  // A listener gets the whole envelope, the event's name and its payload, not the bare payload.
  EXPECT_EQ(page.eval("return got[0];"), (json{{"event", "early"}, {"payload", {{"n", 2}}}}));

  // After unsubscribing nothing more arrives.
  page.eval("await murvek.unlisten('early', sub); return null;");
  page.emit("early", json{{"n", 3}});
  page.pump(100ms);
  EXPECT_EQ(page.eval("return got.length;"), 1);
}

// The burst's promise is stored without being awaited, so the ping goes out while the burst may
// still be running. Then the number of ticks and their values are checked.
TEST(Bridge, BurstOfEventsFromAWorkerArrivesInOrderWhileCallsStillAnswer) {
  constexpr int kEvents = 10000;
  CommandTable table = {
      {"burst", CommandKind::Async,
       [](const AppHandle& app, const json&) {
         for (int i = 0; i < kEvents; ++i) app.emit("tick", i);
         return Reply::success("done");
       }},
      {"ping", CommandKind::Sync,
       [](const AppHandle&, const json&) { return Reply::success("pong"); }},
  };
  PageHarness page({table});
  page.eval(R"JS(
    window.ticks = [];
    await murvek.listen('tick', (e) => ticks.push(e.payload));
    window.burstDone = murvek.call('burst');
    return null;)JS");
  EXPECT_EQ(page.eval("return await murvek.call('ping');"), "pong");
  EXPECT_EQ(page.eval("return await burstDone;"), "done");
  ASSERT_TRUE(page.wait_for("ticks.length === " + std::to_string(kEvents), 20s));
  // With exactly 10000 ticks, each equal to its index, none was lost, doubled or swapped.
  EXPECT_TRUE(page.eval("return ticks.every((v, i) => v === i);").get<bool>());
}

// The number of steps is read in the catch block, at the moment the rejection arrives and without
// further waiting, so 100 means that every event overtook the reply. Had the call resolved, the
// script would return null and both expectations would fail.
TEST(Bridge, AsyncReplyComesAfterTheEventsItsTaskSent) {
  CommandTable table = {{"work", CommandKind::Async, [](const AppHandle& app, const json&) {
                           for (int i = 0; i < 100; ++i) app.emit("step", i);
                           return Reply::failure("kaputt");
                         }}};
  PageHarness page({table});
  json seen = page.eval(R"JS(
    const steps = [];
    await murvek.listen('step', (e) => steps.push(e.payload));
    try { await murvek.call('work'); } catch (e) { return {steps: steps.length, error: e}; }
    return null;)JS");
  EXPECT_EQ(seen["steps"], 100);
  EXPECT_EQ(seen["error"], "kaputt");
}

// The same call runs against a chooser with a preset folder and against one without.
TEST(Bridge, FolderChooserAnswersThePathOrNull) {
  PageOptions picked;
  picked.folder_choice = "/srv/spiele";
  PageHarness page(std::move(picked));
  const char* call =
      "return await murvek.call('dialog.open', {directory: true, multiple: false, title: 'T', "
      "defaultPath: '/tmp'});";
  EXPECT_EQ(page.eval(call), "/srv/spiele");
  PageHarness cancelled({});
  EXPECT_EQ(cancelled.eval(call), nullptr);
  // Shows that the null came from a chooser that was really asked, once.
  EXPECT_EQ(cancelled.folder_chooser_calls(), 1);
}

// Web, mail and phone links that ask for a new window, or a Ctrl or Shift click, go to the
// desktop; everything else stays with the page. In a window not labelled main the desktop is
// never actually asked.
TEST(Bridge, LinksGoToTheDesktopOnlyForNewWindowsAndOpenableSchemes) {
  PageOptions options;
  options.window_label = "other";
  PageHarness page(std::move(options));
  // Each call the page sends shows up as a murvek-call event whose detail is three parts split by
  // line breaks; the second is the command name and the third its arguments, both as JSON.
  // Listening there records what would have been opened.
  const json sent = page.eval(R"JS(
    const sent = [];
    document.addEventListener('murvek-call', (e) => {
      const [, name, args] = e.detail.split('\n');
      sent.push([JSON.parse(name), JSON.parse(args).url]);
    });
    const links = [
      ['https://korrin-games.example/', '_blank', {}],
      ['HTTP://upper.example/', '_blank', {}],
      ['mailto:a@b.example', '_blank', {}],
      ['tel:+49301234', '_blank', {}],
      ['https://ctrl.example/', '', {ctrlKey: true}],
      ['https://shift.example/', '', {shiftKey: true}],
      ['https://plain.example/', '', {}],
      ['https://alt.example/', '_blank', {altKey: true}],
      ['https://middle.example/', '_blank', {button: 1}],
      ['ftp://files.example/', '_blank', {}],
      ['file:///etc/passwd', '_blank', {}],
      ['data:text/html,x', '_blank', {}],
    ];
    for (const [href, target, init] of links) {
      const a = document.createElement('a');
      a.href = href;
      a.target = target;
      document.body.appendChild(a);
      a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ...init}));
      a.remove();
    }
    await new Promise((r) => setTimeout(r, 100));
    return sent;
  )JS");
  const std::string open = "opener.open_url";
  // Six of the twelve links are sent, in click order. A plain click, an Alt click, a middle button
  // and the ftp, file and data schemes send nothing. The upper-case HTTP comes out in lower case
  // because the link's address is normalised when it is parsed.
  EXPECT_EQ(sent, json::array({json::array({open, "https://korrin-games.example/"}),
                               json::array({open, "http://upper.example/"}),
                               json::array({open, "mailto:a@b.example"}),
                               json::array({open, "tel:+49301234"}),
                               json::array({open, "https://ctrl.example/"}),
                               json::array({open, "https://shift.example/"})}));
  // The links that were not sent must not have moved the window either.
  EXPECT_EQ(page.eval("return location.href;"), "murvek://localhost/");
}

}  // namespace
}  // namespace murvek::test
