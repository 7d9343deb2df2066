// The page's side of the command bridge, injected by the shell at document start
// into every page load of the main window, before any page module runs.
(() => {
  "use strict";
  if (window.__ORVANTA__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.orvanta) return;
  const handler = window.webkit.messageHandlers.orvanta;

  // Every reply is {ok: value}, {err: text} or {bin: name}: bytes the page
  // fetches once from its own origin, as an ArrayBuffer.
  const fetchBytes = window.fetch.bind(window);
  const invoke = (cmd, args) => {
    let sent;
    try {
      sent = handler.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject("invalid arguments for command " + String(cmd));
    }
    return Promise.resolve(sent).then((r) => {
      if (r && typeof r === "object" && typeof r.err === "string") throw r.err;
      if (r && typeof r === "object" && typeof r.bin === "string") {
        return fetchBytes("/.bridge/bytes/" + r.bin).then((res) => {
          if (!res.ok) throw "bridge failure";
          return res.arrayBuffer();
        }, () => { throw "bridge failure"; });
      }
      return r && typeof r === "object" && "ok" in r ? r.ok : null;
    }, () => { throw "bridge failure"; });
  };

  const listeners = new Map();
  Object.defineProperty(window, "__ORVANTA_EMIT__", {
    value: (event, payload) => {
      for (const cb of [...(listeners.get(event) || [])]) {
        try { cb({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });

  const op = (name) => (args) => invoke(name, args);
  const current = Object.freeze({
    label: "main",
    title: op("window.title"),
    innerSize: op("window.inner_size"),
    outerSize: op("window.outer_size"),
    innerPosition: op("window.inner_position"),
    outerPosition: op("window.outer_position"),
    scaleFactor: op("window.scale_factor"),
    isFocused: op("window.is_focused"),
    isVisible: op("window.is_visible"),
    isMinimized: op("window.is_minimized"),
    isMaximized: op("window.is_maximized"),
    isFullscreen: op("window.is_fullscreen"),
    isDecorated: op("window.is_decorated"),
    isResizable: op("window.is_resizable"),
    theme: op("window.theme"),
    toggleMaximize: op("window.toggle_maximize"),
    unminimize: op("window.unminimize"),
    show: op("window.show"),
    setFocus: op("window.set_focus"),
    // Outside the permission set: refused natively.
    close: op("window.close"),
    hide: op("window.hide"),
    minimize: op("window.minimize"),
    setTitle: (title) => invoke("window.set_title", { title }),
    setSize: (width, height) => invoke("window.set_size", { width, height }),
  });

  window.__ORVANTA__ = Object.freeze({
    invoke,
    app: Object.freeze({
      getName: op("app.name"),
      getVersion: op("app.version"),
      getIdentifier: op("app.identifier"),
      getShellVersion: op("app.shell_version"),
      getPackageType: op("app.package_type"),
    }),
    window: Object.freeze({ getCurrent: () => current }),
    notification: Object.freeze({
      isPermissionGranted: op("notification.is_permission_granted"),
      requestPermission: op("notification.request_permission"),
      sendNotification: (options) => {
        const o = typeof options === "string" ? { title: options } : options || {};
        invoke("notification.notify", { title: String(o.title ?? ""), body: String(o.body ?? "") })
          .catch(() => {});
      },
    }),
    opener: Object.freeze({ openUrl: (url) => invoke("opener.open_url", { url }) }),
    event: Object.freeze({
      listen: (event, cb) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(cb);
        return Promise.resolve(() => listeners.get(event).delete(cb));
      },
    }),
    addServiceListener: (service, event, cb) =>
      invoke(String(service) + ".register_listener", { event: String(event) }),
  });
})();
