#include "calls/page_scripts.hpp"

namespace kiv::host {

namespace {

// A page-script function `(detail) => …` that dispatches the DOM event `name` on the window
// through the script's own `dispatch`. One event carries every message, given new detail each
// time: a new event per message also costs a new wrapper for it in the other world, and
// garbage. A message sent while that event is still being dispatched (from a listener of it)
// gets an event of its own.
std::string reused_event_sender(const std::string& name) {
  return R"JS((() => {
    const Reused = window.CustomEvent;
    const init = Function.prototype.call.bind(Reused.prototype.initCustomEvent);
    const reused = new Reused(')JS" +
         name + R"JS(');
    let busy = false;
    return (detail) => {
      if (busy) {
        dispatch(new Reused(')JS" +
         name + R"JS(', { detail }));
        return;
      }
      busy = true;
      try {
        init(reused, ')JS" +
         name + R"JS(', false, false, detail);
        dispatch(reused);
      } finally {
        busy = false;
      }
    };
  })())JS";
}

}  // namespace

// Placed at document start in every top-level page. A call goes, as text, to the sender our module
// in the web process puts in the page's world for it (taken here, before any page script runs),
// which has the document's relay stamp it with the document's own origin and hands it to the
// host; the answer comes back to the function given with it. Events come from the relay as the
// DOM event kiv:event, one per listener, with values written as JSON by the host.
const std::string& bridge_script() {
  static const std::string script = R"JS((() => {
  const sender = window.__kivSend;
  delete window.__kivSend;
  if (window.__KIV__) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encodeKey = encodeURIComponent;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  let nextHandler = 1;

  const settle = (id, reply) => {
    const answer = String(reply);
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    const text = answer.slice(1);
    if (answer.charAt(0) !== '1') {
      entry.reject(text);
      return;
    }
    try {
      entry.resolve(text === '' ? null : parse(text));
    } catch (error) {
      entry.reject(String(error));
    }
  };

  const invoke = (key, args = {}) => new Promise((resolve, reject) => {
    let message;
    try {
      const body = stringify(args === undefined ? {} : args);
      message = encodeKey(String(key)) + '\n' + (body === undefined ? '{}' : body);
    } catch (error) {
      reject(String(error));
      return;
    }
    if (typeof sender !== 'function') {
      reject('the program cannot be reached from this page');
      return;
    }
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    sender(id, message, settle);
  });

  window.addEventListener('kiv:event', (event) => {
    const message = event.detail;
    if (!message || typeof message !== 'object') return;
    const entry = handlers.get(message.id);
    if (!entry || entry.event !== message.event) return;
    try {
      entry.handler(message);
    } catch (error) {
      console.error(error);
    }
  });

  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const id = nextHandler++;
    handlers.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return async () => {
      if (handlers.delete(id)) await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
    };
  };

  const emit = (event, payload = null) => invoke('plugin:event|emit', { event, payload });
  const emitTo = (target, event, payload = null) => invoke('plugin:event|emit_to', { target, event, payload });

  Object.defineProperty(window, '__KIV__', {
    value: Object.freeze({ invoke, listen, emit, emitTo }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();)JS";
  return script;
}

// Run by our module in the web process for every new document of every frame, in an isolated
// script world of its own, where page scripts can neither see nor change anything. It gives the
// document an id no page ever sees and stamps each call with the origin of the document it was
// sent from, read at that moment, and with that id (__kivStamp); calls sent as the DOM event
// kiv:call (any script in any frame may send one) are stamped here and answered as kiv:answer.
// Events come back through __kivDeliver, which passes them on to the page only when it is still
// the document that listened.
const std::string& relay_script() {
  static const std::string script = R"JS((() => {
  const post = window.__kivPost;
  const dispatch = window.dispatchEvent.bind(window);
  const AnswerEvent = window.CustomEvent;
  const parse = JSON.parse;
  const wellFormed = Function.prototype.call.bind(String.prototype.toWellFormed);
  const answer = )JS" + reused_event_sender("kiv:answer") +
                                    R"JS(;
  const documentId = Array.from(crypto.getRandomValues(new Uint32Array(4)),
                                (n) => n.toString(16).padStart(8, '0')).join('');
  const stamp = () => self.origin + '\n' + documentId + '\n';
  window.__kivStamp = stamp;
  window.__kivDeliver = (document, origin, batch) => {
    if (document !== documentId || self.origin !== origin) return false;
    for (const message of parse(batch)) dispatch(new AnswerEvent('kiv:event', { detail: message }));
    return true;
  };
  window.addEventListener('kiv:call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    if (cut < 0) return;
    const id = detail.slice(0, cut + 1);
    // Half a surrogate pair would cut the text short on its way out as UTF-8: it becomes U+FFFD.
    post(stamp() + wellFormed(detail.slice(cut + 1)), (reply) => answer(id + String(reply)));
  });
})();)JS";
  return script;
}

}  // namespace kiv::host
