/*
 * Holds the page's side of the call protocol as one JavaScript text. invoke turns a call into a
 * fetch and the reply into a settled promise; listen, the unlisten function it returns, emit and
 * emitTo all go through invoke. The handlers map ties the two directions together: listen files a
 * handler under a number and sends that number to the host, and deliver finds it again by the id
 * in the message.
 */
#include "host/app.hpp"
#include "host/app_shared.hpp"

namespace kiv::host {

// Placed at document start in every top-level page. Calls travel as POST requests to our call
// scheme, so the engine itself names the sending frame's origin; events come back through
// __kivDeliverEvent with values written as JSON by the host.
const std::string& bridge_script() {
  // The first check makes a second run in the same window do nothing. fetch and the JSON functions
  // are captured here, so a page that replaces them later does not change how calls work. listen
  // stores its handler before it invokes, so an event that beats the reply still finds it; a
  // rejected call takes it out again. Only the first unlisten call reaches the host.
  static const std::string script = R"JS((() => {
  if (window.__KIV__) return;
  const callBase = 'kivipc://localhost/';
  const post = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const handlers = new Map();
  let nextHandler = 1;

  const invoke = (key, args = {}) => new Promise((resolve, reject) => {
    let body;
    try {
      body = stringify(args === undefined ? {} : args);
    } catch (error) {
      reject(String(error));
      return;
    }
    post(callBase + encodeURIComponent(String(key)), {
      method: 'POST',
      body: body === undefined ? '{}' : body,
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      cache: 'no-store',
      credentials: 'omit',
    }).then(
      (response) => response.text().then((text) => {
        if (response.ok) {
          resolve(text === '' ? null : parse(text));
        } else {
          reject(text);
        }
      }),
      (error) => reject(String((error && error.message) || error)));
  });

  const deliver = (message) => {
    const entry = handlers.get(message.id);
    if (!entry || entry.event !== message.event) return;
    try {
      entry.handler(message);
    } catch (error) {
      console.error(error);
    }
  };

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

  Object.defineProperty(window, '__kivDeliverEvent', { value: deliver, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__KIV__', {
    value: Object.freeze({ invoke, listen, emit, emitTo }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();)JS";
  return script;
}

}  // namespace kiv::host
