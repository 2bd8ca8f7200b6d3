/*
 * Times two moments of page start-up for a benchmark: an injected script posts their names to a
 * message handler, and the native side prints each with the wall clock in nanoseconds. Without
 * MURVEK_AUTOMATION, attaching does nothing.
 */
#include "host/bench_probe.hpp"

#include <time.h>

#include <cstdio>

namespace murvek::host {

namespace {

// Checks the button once and, if it is missing or still says "LADEN...", again on every change of
// the body. The first success disconnects the observer, so a document reports its first state
// once.
constexpr const char* kProbeScript = R"JS((() => {
  const report = (what) => window.webkit.messageHandlers.murvekBench.postMessage(what);
  document.addEventListener("DOMContentLoaded", () => {
    report("dom-content-loaded");
    const button = () => document.getElementById("action-btn");
    const check = () => {
      const b = button();
      if (b && b.textContent !== "LADEN...") {
        report("first-state");
        return true;
      }
      return false;
    };
    if (check()) return;
    const observer = new MutationObserver(() => check() && observer.disconnect());
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
})();)JS";

void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The clock is read when the message arrives here, so the time includes its way out of the page.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char* what = jsc_value_to_string(value);
  std::fprintf(stderr, "bench %s %lld\n", what,
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stderr);
  g_free(what);
}

}  // namespace

void attach_bench_probe(WebKitUserContentManager* ucm) {
#ifdef MURVEK_AUTOMATION
  // Only presence counts: a variable set to nothing also turns the probe on.
  if (!g_getenv("MURVEK_BENCH_PROBE")) return;
  webkit_user_content_manager_register_script_message_handler(ucm, "murvekBench");
  g_signal_connect(ucm, "script-message-received::murvekBench", G_CALLBACK(on_probe), nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Added after the handler is registered, so the script finds `murvekBench` when it first
  // reports.
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
#else
  (void)ucm;
  (void)kProbeScript;
  (void)on_probe;
#endif
}

}  // namespace murvek::host
