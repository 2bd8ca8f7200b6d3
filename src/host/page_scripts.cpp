/*
 * Holds the JavaScript that joins the page to the native side. A call through window.murvek leaves
 * the main world as a "murvek-call" DOM event; the relay in the isolated world posts its text to
 * the native handler and sends the answer back as a "murvek-reply" event. The two worlds share the
 * document but not their JavaScript objects, so the id inside the text is what ties a reply to its
 * waiting promise. The link script uses the same bridge object to hand clicked links to the
 * desktop.
 */
#include "host/page_scripts.hpp"

#include "host/permissions.hpp"

namespace murvek::host {

// A first call("a.b", {x: 1}) sends three lines: 1, "a.b" and {"x":1}; JSON escapes line breaks,
// so a value cannot add a line. The promise is stored before the event goes out because
// dispatchEvent runs its listeners at once. listen registers its handler before subscribing, so a
// delivery that overtakes the reply still finds it, and unlisten drops the handler first, so
// deliver skips events still under way.
const char* const kBridgeScript = R"JS((() => {
  if (window.murvek) return;
  const pending = new Map();
  const callbacks = new Map();
  const subscriptions = new Map();
  let nextCall = 1;
  let nextCallback = 1;

  document.addEventListener("murvek-reply", (e) => {
    if (typeof e.detail !== "string") return;
    const reply = JSON.parse(e.detail);
    const p = pending.get(reply.id);
    if (!p) return;
    pending.delete(reply.id);
    if (reply.ok) p.resolve(reply.value);
    else p.reject(reply.value);
  });

  function call(command, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        // Round-trip first: a value that cannot be serialised must reject, not hang. The id
        // stands on a line of its own, so even text the native side cannot read is answered.
        text = id + "\n" + JSON.stringify(String(command)) + "\n" + JSON.stringify(args ?? {});
      } catch (err) {
        reject(String(err && err.message ? err.message : err));
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent("murvek-call", { detail: text }));
    });
  }

  function callback(fn) {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  async function listen(event, handler) {
    const handlerId = callback(handler);
    const id = await call("event.subscribe", { event, handler: handlerId });
    subscriptions.set(id, handlerId);
    return id;
  }

  async function unlisten(event, id) {
    const handlerId = subscriptions.get(id);
    subscriptions.delete(id);
    callbacks.delete(handlerId);
    return call("event.unsubscribe", { event, id });
  }

  // Native side: one call per burst of events, [[handlerId, {event, payload}], ...].
  function deliver(batch) {
    for (const [handlerId, message] of batch) {
      const fn = callbacks.get(handlerId);
      if (!fn) continue;
      try {
        fn(message);
      } catch (err) {
        console.error(err);
      }
    }
  }

  Object.defineProperty(window, "murvek", {
    value: Object.freeze({ call, callback, listen, unlisten, deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// The handler is looked up once, when the script starts, so it has to be registered in this world
// before a document loads. A failing postMessage becomes a reply with ok false, which rejects the
// page's promise instead of leaving it pending.
const char* const kBridgeRelayScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.murvek;
  document.addEventListener("murvek-call", async (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const id = Number(text.slice(0, text.indexOf("\n")));
    if (!Number.isSafeInteger(id) || id < 1) return;  // not from the bridge object
    let reply;
    try {
      reply = await handler.postMessage(text);
    } catch (err) {
      reply = JSON.stringify({ id, ok: false, value: String(err && err.message ? err.message : err) });
    }
    document.dispatchEvent(new CustomEvent("murvek-reply", { detail: reply }));
  });
})();
)JS";

namespace {

// The schemes, as a URL's protocol names them, of the addresses url_may_be_opened lets through.
std::string openable_protocols() {
  std::string list;
  for (std::string_view prefix : kOpenablePrefixes) {
    if (!list.empty()) list += ", ";
    list += '"';
    list += prefix.substr(0, prefix.find(':') + 1);
    list += '"';
  }
  // The text is a JavaScript array literal, ready to be pasted into the script: ["mailto:",
  // "tel:", "http:", "https:"].
  return "[" + list + "]";
}

}  // namespace

// Built on the first call and kept for the process, so the returned reference stays valid. The
// scheme list comes from kOpenablePrefixes, the same table url_may_be_opened checks.
const std::string& link_script() {
  static const std::string script = R"JS((() => {
  const schemes = )JS" + openable_protocols() +
                                    R"JS(;
  const anchorOf = (e) => {
    for (const el of e.composedPath()) if (el instanceof HTMLAnchorElement) return el;
    return null;
  };
  // Web, mail and phone links that ask for a new window (or a modifier click) go to the
  // desktop; everything else proceeds in the page as usual.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = anchorOf(e);
    if (!a || !a.href) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    window.murvek.call("opener.open_url", { url: url.href });
  });
})();
)JS";
  return script;
}

}  // namespace murvek::host
