/*
 * Takes JSON calls from the page, runs each as a command or a built-in, and sends replies and
 * events back. A message becomes a Pending that travels with its call: synchronous commands and
 * built-ins answer it directly, while pool commands send it through queue_ so that it keeps its
 * place among the events. One mutex guards the queue, the listeners and the flush flags, because
 * workers add to them while the main thread drains them. The widgets and Pending objects belong to
 * the main thread alone, so detach() must run there.
 */
#include "host/bridge.hpp"

#include "common/build_config.hpp"
#include "common/player_text.hpp"
#include "host/bridge_builtins.hpp"
#include "host/bridge_call.hpp"
#include "host/main_thread.hpp"
#include "host/page_origin.hpp"
#include "host/page_scripts.hpp"
#include "host/permissions.hpp"
#include "host/task_pool.hpp"

namespace murvek::host {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Above the frame clock's paint (GDK_PRIORITY_REDRAW): a reply never waits for a frame being
// drawn. Input still comes first.
constexpr int kDeliveryPriority = G_PRIORITY_HIGH_IDLE;

// Events alone go out at most once a frame, so a download's stream of progress leaves the
// window its turns to paint. A reply goes at once and takes the events before it along.
constexpr std::chrono::milliseconds kEventPace{16};

}  // namespace

// One call's reply channel. Created and destroyed on the main thread only.
struct Bridge::Pending {
  // An owned reference; null once the call has been answered.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ojson id;

  // Releases an unanswered reply without sending anything, as happens when the bridge went away
  // before the call ended.
  ~Pending() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }

  // Only the first answer counts, since the reply is released and cleared here. The text sent has
  // the shape {"id":…,"ok":true,"value":…}.
  void answer(const Reply& r) {
    if (!reply) return;
    ojson envelope;
    envelope["id"] = id;
    envelope["ok"] = r.ok;
    envelope["value"] = r.value;
    // The replace handler turns invalid UTF-8 in a value into U+FFFD, where the default one would
    // throw.
    std::string text = envelope.dump(-1, ' ', false, ojson::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
  }
};

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)) {}

Bridge::~Bridge() = default;

std::shared_ptr<Bridge> Bridge::attach(BridgeOptions options, GtkWindow* window,
                                       WebKitWebView* view,
                                       WebKitUserContentManager* content_manager) {
  std::shared_ptr<Bridge> self(new Bridge(std::move(options)));
  self->window_ = window;
  self->view_ = view;
  self->content_manager_ = content_manager;
  // The app handle is stored inside the bridge, so a strong pointer in its callback would keep the
  // bridge alive forever.
  std::weak_ptr<Bridge> weak = self;
  self->app_.emplace(
      APP_IDENTIFIER,
      [weak](const std::string& event, std::string payload) {
        if (auto bridge = weak.lock()) bridge->emit(event, std::move(payload));
      },
      self->options_.data_dir_override);
  // The handler lives in an isolated world: the page and its frames cannot reach it directly.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_manager, kBridgeHandler, kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  // Both signals carry a plain pointer and do not keep the bridge alive, so detach() has to
  // disconnect them before the last shared_ptr goes.
  self->message_signal_ = g_signal_connect(content_manager, signal.c_str(),
                                           G_CALLBACK(&Bridge::on_message), self.get());
  self->load_signal_ =
      g_signal_connect(view, "load-changed", G_CALLBACK(&Bridge::on_load_changed), self.get());
  return self;
}

void Bridge::detach() {
  {
    // Workers check the flag under the same lock, so once this block ends no further item enters
    // the queue.
    std::lock_guard lock(mutex_);
    detached_ = true;
    queue_.clear();
  }
  if (content_manager_ && message_signal_)
    g_signal_handler_disconnect(content_manager_, message_signal_);
  message_signal_ = 0;
  if (view_ && load_signal_) g_signal_handler_disconnect(view_, load_signal_);
  load_signal_ = 0;
  view_ = nullptr;
  window_ = nullptr;
}

bool Bridge::launcher_content() const {
  return view_ && is_own_page(webkit_web_view_get_uri(view_));
}

// Returning TRUE tells WebKit the message is handled, even when the answer comes later from a
// worker. That is why the reply needs a reference of its own here.
gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  auto pending = std::make_shared<Pending>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  if (!jsc_value_is_string(message)) {
    pending->answer(Reply::failure(failure_text(FailureKind::call_invalid)));
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  std::string copy = text ? text : "";
  g_free(text);
  self->dispatch(copy, std::move(pending));
  return TRUE;
}

// Commands are looked up before built-ins, so a command hides a built-in of the same name.
void Bridge::dispatch(const std::string& text, std::shared_ptr<Pending> pending) {
  BridgeCall call = parse_bridge_call(text);
  // Copied before the error check, so that a faulty call whose id could be read is still answered
  // under that id.
  if (call.id) pending->id = *call.id;
  if (call.error) {
    pending->answer(Reply::failure(*call.error));
    return;
  }
  const std::string& name = call.name;
  json& args = call.args;

  if (const CommandSpec* row = find_command(options_.commands, name)) {
    if (row->kind == CommandKind::Sync) {
      pending->answer(row->body(*app_, args));
      return;
    }
    // Asynchronous: a worker owns the call; the reply comes back in order with its events.
    std::weak_ptr<Bridge> weak = weak_from_this();
    // The task gets copies of the body and the app handle, because the bridge may be gone by the
    // time a worker runs it.
    CommandBody body = row->body;
    AppHandle app = *app_;
    std::shared_ptr<Pending> keep = pending;  // dropped on the main thread below
    TaskPool& pool = row->kind == CommandKind::Check ? check_pool() : command_pool();
    Status queued = pool.submit([weak, body, app, args = std::move(args), keep]() mutable {
      Reply reply;
      try {
        reply = body(app, args);
      } catch (const std::exception& e) {
        // Never let an exception end a worker thread (and with it the process).
        reply = Reply::failure(failure_text(FailureKind::command_internal, e.what()));
      }
      // The bridge may have ended meanwhile. Its Pending then still has to be released on the main
      // thread, so the last reference is moved to the heap and deleted by a posted task.
      if (auto bridge = weak.lock()) {
        bridge->queue_reply(std::move(keep), std::move(reply));
      } else {
        auto* leftover = new std::shared_ptr<Pending>(std::move(keep));
        post_to_main([leftover] { delete leftover; });
      }
    });
    // The task received a copy of the pointer, so pending can still answer here when the pool
    // takes no work.
    if (!queued)
      pending->answer(
          Reply::failure(failure_text(FailureKind::command_not_started, {name, queued.error()})));
    return;
  }

  const Builtin* builtin = find_builtin(name);
  if (!builtin) return pending->answer(Reply::failure(not_found_text(name)));
  // Refused rows have a null handler, so this test must stay ahead of the handler call below.
  if (builtin->permission == Permission::Refused ||
      !builtins_reachable(options_.window_label, launcher_content()))
    return pending->answer(Reply::failure(not_allowed_text(name)));
  auto reply = [pending](Reply r) { pending->answer(r); };
  BuiltinCall on{name, args, window_, view_, *this, options_.folder_chooser, std::move(reply)};
  builtin->handler(on);
}

// A new document has its own callbacks, numbered from 1 again: the old listeners would call
// the new page's handlers, so they end with the page that registered them.
void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<Bridge*>(data);
  std::lock_guard lock(self->mutex_);
  self->listeners_.clear();
  // Replies stay queued, as each belongs to a reply channel and not to a listener.
  std::erase_if(self->queue_, [](const Item& item) { return !item.pending; });
}

// The payload must already be JSON text, since flush() pastes it into a script unchanged.
void Bridge::emit(const std::string& event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (detached_) return;
  auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty()) return;  // nobody listens: lost
  queue_.push_back({event, std::move(payload_json), nullptr, {}});
  schedule_flush(false);
}

void Bridge::queue_reply(std::shared_ptr<Pending> pending, Reply reply) {
  std::unique_lock lock(mutex_);
  if (detached_) {
    lock.unlock();
    auto* leftover = new std::shared_ptr<Pending>(std::move(pending));
    post_to_main([leftover] { delete leftover; });
    return;
  }
  queue_.push_back({{}, {}, std::move(pending), std::move(reply)});
  schedule_flush(true);
}

// Called with mutex_ held.
void Bridge::schedule_flush(bool reply) {
  // An event 5 ms after the last flush waits 11 ms. A reply arriving meanwhile still schedules an
  // immediate flush, because only flush_soon_ holds it back.
  if (flush_soon_) return;  // it takes everything queued by then
  const auto since = std::chrono::steady_clock::now() - last_flush_;
  const bool soon = reply || since >= kEventPace;
  if (!soon && flush_later_) return;
  (soon ? flush_soon_ : flush_later_) = true;
  std::weak_ptr<Bridge> weak = weak_from_this();
  // Rounded up, so the timer cannot fire before the pace is over: 10.2 ms left becomes 11.
  auto wait = soon ? std::chrono::milliseconds(0)
                   : std::chrono::ceil<std::chrono::milliseconds>(kEventPace - since);
  post_to_main(
      [weak] {
        if (auto bridge = weak.lock()) bridge->flush();
      },
      kDeliveryPriority, wait);
}

void Bridge::flush() {
  std::vector<Item> items;
  std::map<std::string, std::vector<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Whichever flush runs first takes the whole queue; one still scheduled finds it empty.
    flush_soon_ = false;
    flush_later_ = false;
    if (queue_.empty()) return;
    last_flush_ = std::chrono::steady_clock::now();
    // Queue and listeners are taken out under the lock, then worked through without it, so workers
    // can go on queueing while the page is served.
    items.swap(queue_);
    listeners = listeners_;
  }
  std::string script;
  // Sends the events gathered so far as one script, each as a pair of handler number and event
  // object, such as [7,{"event":"progress","payload":40}].
  auto send_events = [&] {
    if (script.empty() || !view_) return;
    script = "window.murvek.deliver([" + script + "]);";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    script.clear();
  };
  for (Item& item : items) {
    if (item.pending) {
      // Everything the task sent before its reply reaches the page first.
      send_events();
      item.pending->answer(item.reply);
      continue;
    }
    // The listeners may have gone since emit() queued the event.
    auto it = listeners.find(item.event);
    if (it == listeners.end()) continue;
    std::string name = json(item.event).dump();
    for (const Listener& l : it->second) {
      if (!script.empty()) script += ',';
      script += "[" + std::to_string(l.handler) + ",{\"event\":" + name +
                ",\"payload\":" + item.payload + "}]";
    }
  }
  send_events();
}

// The page chooses the handler number, the bridge the subscription id it returns. Ids keep
// counting across page loads, so an old page's id never matches a new listener.
Reply Bridge::subscribe(const json& args) {
  if (!args.contains("event") || !args["event"].is_string() || !args.contains("handler") ||
      !args["handler"].is_number_unsigned())
    return Reply::failure(failure_text(FailureKind::arguments_invalid, "event.subscribe"));
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_subscription_++;
  listeners_[args["event"].get<std::string>()].push_back(
      {id, args["handler"].get<std::uint64_t>()});
  return Reply::success(id);
}

// An unknown event or id also succeeds, so unsubscribing twice does no harm.
Reply Bridge::unsubscribe(const json& args) {
  if (!args.contains("event") || !args["event"].is_string() || !args.contains("id") ||
      !args["id"].is_number_unsigned())
    return Reply::failure(failure_text(FailureKind::arguments_invalid, "event.unsubscribe"));
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(args["event"].get<std::string>());
  if (it != listeners_.end())
    std::erase_if(it->second, [&](const Listener& l) {
      return l.subscription == args["id"].get<std::uint64_t>();
    });
  return Reply::success(nullptr);
}

}  // namespace murvek::host
