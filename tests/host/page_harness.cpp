/*
 * Drives a real host window and its web view from a test on the GTK main-loop thread. Waits go
 * through spin_until, which turns the default main context until a callback or the clock ends
 * them. The constructor returns once the page has loaded; after that eval carries script in and
 * JSON out, and wait_for and resize build on it. Asynchronous callbacks write into objects on the
 * caller's stack, so eval and screenshot have to stay until theirs has run.
 */
#include "host/page_harness.hpp"

#include <cairo.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace murvek::test {

namespace {

void ensure_gtk() {
  // Runs once per process, with up to 20 tries 250 ms apart, about five seconds. The outcome is
  // kept, so after a failure later harnesses throw at once instead of trying again.
  static bool ok = [] {
    // Tests may run where the web process sandbox cannot start; the product never sets this.
    g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", FALSE);
    // A display busy with other tests' connections may refuse one for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (gtk_init_check(nullptr, nullptr)) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }();
  if (!ok)
    throw std::runtime_error(std::string("no display for the web-view tests (DISPLAY=") +
                             (g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "unset") + ")");
}

template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, since a blocking one could sleep past the deadline when no
    // event comes; the 1 ms sleep spares the processor while idle.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct EvalState {
  bool done = false;
  std::string result;
  std::string error;
};

void on_eval_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* state = static_cast<EvalState*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (!value) {
    state->error = error ? error->message : "unknown JavaScript failure";
    g_clear_error(&error);
  } else {
    // eval's wrapper resolves to a JSON string; another kind of value counts as null.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    state->result = text ? text : "null";
    g_free(text);
    g_object_unref(value);
  }
  state->done = true;
}

}  // namespace

std::string screenshot_path(const std::string& name) {
  // A run under another display server keeps its pictures apart.
  const char* set = std::getenv("MURVEK_SCREENSHOT_DIR");
  const std::string dir = set && *set ? set : MURVEK_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  return dir + "/" + name + ".png";
}

PageHarness::PageHarness(PageOptions options) {
  ensure_gtk();
  murvek::host::BridgeOptions bridge;
  bridge.commands = std::move(options.commands);
  bridge.data_dir_override = data_dir_.path();
  bridge.folder_chooser = [chooser = chooser_,
                           choice = options.folder_choice](const nlohmann::json& chosen_with) {
    ++chooser->calls;
    chooser->last_options = chosen_with;
    return choice;
  };
  murvek::host::WindowRecord record;
  record.label = options.window_label;
  record.width = options.width;
  record.height = options.height;
  host_ = murvek::host::create_host_window(record, std::move(bridge));
  // Records that the window has gone, so that the destructor does not touch a dead view or destroy
  // the window twice.
  g_signal_connect(host_.window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                   &destroyed_);
  load_handler_ =
      g_signal_connect(host_.view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                         if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(count);
                       }),
                       &loads_finished_);
  bool loaded = spin_until(
      [&] {
        // A view that has not started yet is not loading either, so a URI is needed as well.
        return !webkit_web_view_is_loading(host_.view) && webkit_web_view_get_uri(host_.view);
      },
      20s);
  if (!loaded || !wait_for("document.readyState === 'complete'", 20s))
    throw std::runtime_error("the page did not load");
}

PageHarness::~PageHarness() {
  if (!destroyed_) {
    // The handler writes to loads_finished_ in this object, so it must not outlive it.
    g_signal_handler_disconnect(host_.view, load_handler_);
    gtk_widget_destroy(GTK_WIDGET(host_.window));
  }
  pump(50ms);
}

nlohmann::json PageHarness::eval(const std::string& js_body) {
  std::string fn = "return JSON.stringify(await (async () => {\n" + js_body + "\n})()) ?? 'null';";
  EvalState state;
  webkit_web_view_call_async_javascript_function(host_.view, fn.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_eval_done, &state);
  if (!spin_until([&] { return state.done; }, 30s)) {
    // The callback still holds &state: keep spinning until it lands.
    spin_until([&] { return state.done; }, 24h);
    throw std::runtime_error("JavaScript did not finish: " + js_body);
  }
  if (!state.error.empty()) throw std::runtime_error("JavaScript failed: " + state.error);
  return nlohmann::json::parse(state.result);
}

// js_condition is an expression, not a body; !! makes values such as undefined a plain false. It
// is tested at least once, even with a zero timeout, and a script error throws instead of counting
// as false.
bool PageHarness::wait_for(const std::string& js_condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (eval("return !!(" + js_condition + ");").get<bool>()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump(10ms);
  }
}

bool PageHarness::load(const std::function<void()>& start, std::chrono::milliseconds timeout) {
  // Read before start() so that a load that finishes while start() runs is not missed.
  const int before = loads_finished_;
  start();
  return spin_until([&] { return loads_finished_ > before; }, timeout);
}

void PageHarness::pump(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  // The predicate ends the spin at the deadline; the extra second keeps the timeout from getting
  // there first.
  spin_until([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + 1s);
}

void PageHarness::emit(const std::string& event, const nlohmann::json& payload) {
  app().emit(event, nlohmann::ordered_json(payload));
}

void PageHarness::resize(int width, int height) {
  gtk_window_resize(host_.window, width, height);
  // The resize is only a request, so the page's own size tells when it has taken effect.
  std::string cond = "window.innerWidth === " + std::to_string(width) +
                     " && window.innerHeight === " + std::to_string(height);
  if (!wait_for(cond, 10s)) throw std::runtime_error("the window did not take the new size");
}

void PageHarness::screenshot(const std::string& png_path) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      host_.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        s->done = true;
      },
      &shot);
  spin_until([&] { return shot.done; }, 24h);
  if (!shot.surface) throw std::runtime_error("no snapshot");
  cairo_surface_write_to_png(shot.surface, png_path.c_str());
  cairo_surface_destroy(shot.surface);
}

}  // namespace murvek::test
