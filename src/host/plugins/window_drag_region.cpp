// The drag-region page script. Frameless windows have no title bar of the window manager's, so
// the page marks its own: pressing the primary button on an element that carries
// `data-kiv-drag-region` (or on anything inside one that is not a control) moves the window,
// and a double press toggles maximise. Controls inside a region (buttons, links, form fields,
// editable text and their ARIA counterparts) keep their clicks.
#include "plugins/framework_plugins.hpp"

namespace kiv::host::framework {

const std::string& drag_region_script() {
  static const std::string script = R"JS((() => {
  const api = window.__KIV__;
  if (!api) return;
  const invoke = api.invoke;
  const controls = [
    'a[href]', 'area[href]', 'button', 'input', 'select', 'textarea', 'option', 'label', 'summary',
    'audio[controls]', 'video[controls]', 'iframe', '[contenteditable]:not([contenteditable="false"])',
    '[role="button"]', '[role="link"]', '[role="checkbox"]', '[role="radio"]', '[role="switch"]',
    '[role="menuitem"]', '[role="tab"]', '[role="textbox"]', '[role="slider"]', '[role="combobox"]',
  ].join(',');
  const ignore = () => {};
  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element)) return;
    const region = target.closest('[data-kiv-drag-region]');
    if (!region) return;
    const control = target.closest(controls);
    if (control && region.contains(control)) return;
    // No text selection or focus change from a press that moves the window.
    event.preventDefault();
    // The engine may count quick presses on past two: every second press is a double press.
    if (event.detail === 1) {
      invoke('plugin:window|start_dragging').catch(ignore);
    } else if (event.detail > 1 && event.detail % 2 === 0) {
      invoke('plugin:window|internal_toggle_maximize').catch(ignore);
    }
  });
})();)JS";
  return script;
}

}  // namespace kiv::host::framework
