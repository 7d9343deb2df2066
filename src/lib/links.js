// Link clicks that would open a new window go to the desktop's default handler
// instead (only https: and mailto: are admitted natively).
(() => {
  "use strict";
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === "function" ? e.composedPath() : [];
    const a = path.find((n) => n instanceof HTMLAnchorElement && n.href);
    if (!a) return;
    const base = document.querySelector("base[target]");
    const target = a.target || (base ? base.target : "");
    if (target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    if (window.__ORVANTA__) window.__ORVANTA__.opener.openUrl(url.href).catch(() => {});
  });
})();
