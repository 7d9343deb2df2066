// Text contrast of the real page: every visible piece of text on every screen,
// tab, sheet, call state, banner and toast, with the colours the web view
// computed for it and the background it actually sits on (the element's and
// its ancestors' backgrounds composited), in light and dark, and with the
// high-contrast theme, each set as the desktop sets it (toolkit settings the
// web view follows). Normal text needs 4.5:1, large text 3:1.
// Screenshots of the changed colours and focus rings, light and dark, 400 and 900 px.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { gtkSetting } from "./kit/harness.mjs";
import { FakeService, DEMO_SESSION, restart, servicePage } from "./kit/service.mjs";

const service = new FakeService();
const page = await servicePage(service, { "notification.notify": () => null });
after(() => page.close());

// Sets the desktop's preferences as a user would: the dark variant of the
// theme, and the high-contrast theme; the web view reports them to the page
// as prefers-color-scheme and prefers-contrast.
async function prefer(dark, more) {
  await gtkSetting("gtk-theme-name", more ? "HighContrast" : "Adwaita");
  await gtkSetting("gtk-application-prefer-dark-theme", dark);
  await page.waitFor((d, m) => matchMedia("(prefers-color-scheme: dark)").matches === d &&
    matchMedia("(prefers-contrast: more)").matches === m, 5000, dark, more);
}

// Every element with its own visible text: what it says, its colour, the
// background under it, its size and weight, and the contrast ratio.
const measure = (where) => page.eval((w) => {
  const parse = (c) => {
    let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(c);
    if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
    m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(c);
    if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
    throw new Error("unreadable colour " + c);
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const hex = (c) => "#" + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
  const canvas = matchMedia("(prefers-color-scheme: dark)").matches ? [18, 18, 18, 1] : [255, 255, 255, 1];
  const background = (e) => {
    const layers = [];
    for (let n = e; n; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg[3] > 0) layers.push(bg);
      if (bg[3] >= 1) break;
    }
    return layers.reverse().reduce((under, top) => over(top, under), canvas);
  };
  const label = (e) => e.id ? "#" + e.id
    : e.tagName.toLowerCase() + (e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : "") +
      (e.closest("[id]") ? " in #" + e.closest("[id]").id : "");
  const out = [];
  for (const e of document.body.querySelectorAll("*")) {
    const own = [...e.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent.trim()).join(" ");
    if (!own || e.getClientRects().length === 0 || e.closest(".sr-only")) continue;
    const cs = getComputedStyle(e);
    if (cs.visibility === "hidden" || e.closest(":disabled")) continue;
    const fg = over(parse(cs.color), background(e));
    const bg = background(e);
    const size = parseFloat(cs.fontSize);
    const bold = parseInt(cs.fontWeight, 10) >= 700;
    const large = size >= 24 || (bold && size >= 18.66);
    out.push({
      where: w, what: label(e), text: own.slice(0, 24), fg: hex(fg), bg: hex(bg),
      ratio: Math.round(ratio(fg, bg) * 100) / 100, need: large ? 3 : 4.5,
    });
  }
  return out;
}, where);

// The page in each state whose text is measured.
async function everyState(dark, more) {
  const rows = [];
  const at = async (where, setUp) => {
    if (setUp) await page.eval(setUp);
    rows.push(...await measure(where));
  };
  await prefer(dark, more);
  await restart(page, service, null);
  await at("sign-in", () => {
    const e = document.getElementById("login-error");
    e.textContent = "Wrong e-mail or password.";
    e.hidden = false;
    return true;
  });
  await restart(page, service, DEMO_SESSION);
  await page.waitFor(() => document.querySelectorAll("#recents li.missed").length > 0);
  await at("recents", () => {
    const b = document.getElementById("conn-banner");
    b.textContent = "Connecting to the phone system…";
    b.className = "banner";
    b.hidden = false;
    return true;
  });
  await at("recents, error banner, toast", async () => {
    document.getElementById("conn-banner").className = "banner bad";
    (await import("./app.js")).toast("Could not change your status.", 60000);
    return true;
  });
  await at("keypad", () => { document.querySelector('[data-tab="dialer"]').click(); return true; });
  await page.eval(() => { document.querySelector('[data-tab="contacts"]').click(); return true; });
  await page.waitFor(() => document.querySelectorAll("#contacts li .who").length > 0);
  await at("contacts");
  await page.eval(() => { document.getElementById("tab-btn-admin").click(); return true; });
  await page.waitFor(() => document.querySelector("#adm-today b") && document.querySelector("#adm-team li .who") &&
    document.querySelector("#adm-hours button"), 8000);
  await at("admin", () => {
    // The warning notes of the cards, as a low balance and missed calls show them.
    for (const id of ["adm-balance", "adm-today"]) document.querySelector(`#${id} small:last-child`).classList.add("warn");
    const p = document.createElement("p");
    p.className = "muted warn";
    p.textContent = "Closed today";
    document.getElementById("adm-hours").append(p);
    return true;
  });
  await at("account sheet", () => { document.getElementById("account-btn").click(); return true; });
  await at("status menu", () => {
    document.getElementById("account").close();
    document.getElementById("status-btn").click();
    return true;
  });
  await at("confirm sheet", async () => {
    document.getElementById("status-menu").close();
    (await import("./app.js")).ask("Disable Baraka?", "They stop signing in.", "Disable");
    return true;
  });
  await at("call ringing", () => {
    document.getElementById("confirm-cancel").click();
    window.__phone.ring();
    return true;
  });
  await at("call established, keypad, held, toast", async () => {
    document.getElementById("btn-answer").click();
    await new Promise((r) => setTimeout(r, 0));
    document.getElementById("btn-keypad").click();
    document.getElementById("btn-hold").click();
    await new Promise((r) => setTimeout(r, 0));
    (await import("./app.js")).toast("Could not change hold.", 60000);
    return true;
  });
  await page.eval(() => { document.getElementById("btn-hangup").click(); return true; });
  return rows;
}

const table = (rows) => rows.map((r) => `${r.ratio.toFixed(2).padStart(6)} ${r.need === 3 ? "L" : " "} ${r.fg} on ${r.bg}  ${r.where}: ${r.what} "${r.text}"`).join("\n");

for (const [name, dark, more] of [["light", false, false], ["dark", true, false], ["light, high contrast", false, true], ["dark, high contrast", true, true]]) {
  test(`text contrast, ${name}: every text on every screen at least 4.5:1, large text 3:1`, async () => {
    await page.resize(400, 760);
    const rows = await everyState(dark, more);
    await prefer(false, false);
    // The pairs that fell short before are among those measured.
    const seen = (where, what) => rows.some((r) => r.where === where && r.what === what);
    for (const [where, what] of [["sign-in", "#login-btn"], ["sign-in", "#login-error"], ["recents, error banner, toast", "#toast"],
      ["call established, keypad, held, toast", "#toast"], ["call ringing", "#btn-answer"], ["call ringing", "#btn-decline"]]) {
      assert.ok(seen(where, what), `${what} measured in ${where}`);
    }
    assert.ok(rows.some((r) => r.what.startsWith("b in #recents")) && rows.some((r) => /small\.warn/.test(r.what)) &&
      rows.some((r) => /p\.muted\.warn/.test(r.what)) && rows.some((r) => /chip\.danger-chip/.test(r.what)));
    const low = rows.filter((r) => r.ratio < r.need);
    console.log(`contrast, ${name} (ratio, L for large text, colours, where):\n` + table(rows));
    assert.deepEqual(low, [], "below the minimum:\n" + table(low));
  });
}

test("the desktop's high-contrast theme makes secondary text and lines stronger, light and dark", async () => {
  await restart(page, service, null);
  const muted = async (dark, more) => {
    await prefer(dark, more);
    return page.eval(() => [getComputedStyle(document.querySelector(".hint")).color,
      getComputedStyle(document.getElementById("ws")).borderTopColor]);
  };
  const usual = await muted(false, false);
  const more = await muted(false, true);
  const darkUsual = await muted(true, false);
  const darkMore = await muted(true, true);
  await prefer(false, false);
  assert.notDeepEqual(more, usual);
  assert.notDeepEqual(darkMore, darkUsual);
});

test("screenshots of the changed colours and focus rings, light and dark, 400 and 900 px", async () => {
  await restart(page, service, DEMO_SESSION);
  await page.waitFor(() => document.querySelectorAll("#recents li.missed").length > 0);
  for (const width of [400, 900]) {
    await page.resize(width, 760);
    for (const dark of [false, true]) {
      await prefer(dark, false);
      const tag = `${dark ? "dark" : "light"}-${width}`;
      await page.eval(async () => {
        document.querySelector('[data-tab="recents"]').click();
        (await import("./app.js")).toast("Could not change your status.", 60000);
        return true;
      });
      await page.focus();
      await page.eval(() => { document.getElementById("account-btn").focus(); return true; });
      await page.key("shift+Tab");
      await page.waitFor(() => document.activeElement.id === "status-btn");
      await page.screenshot(`a11y-colours-home-${tag}`);
      await page.eval(() => { document.getElementById("tab-btn-admin").click(); return true; });
      await page.waitFor(() => document.querySelector("#adm-team li .who"), 8000);
      await page.eval(() => {
        document.querySelector("#adm-today small:last-child").classList.add("warn");
        document.querySelector("#adm-team .chip")?.focus();
        return true;
      });
      await page.screenshot(`a11y-colours-admin-${tag}`);
      await page.eval(() => { window.__phone.ring(); return true; });
      await page.waitFor(() => document.activeElement.id === "btn-answer");
      await page.screenshot(`a11y-colours-call-${tag}`);
      await page.eval(() => { document.getElementById("btn-decline").click(); return true; });
      await page.waitFor(() => document.getElementById("call").hidden);
    }
  }
  await prefer(false, false);
  await page.resize(400, 760);
  await restart(page, service, null);
  await page.focus();
  await page.key("Tab");
  for (const dark of [false, true]) {
    await prefer(dark, false);
    await page.eval(() => { document.getElementById("login-btn").focus(); return true; });
    await page.screenshot(`a11y-colours-signin-${dark ? "dark" : "light"}-400`);
  }
  await prefer(false, false);
});
