// The page's look: style tokens in both schemes, the hidden rule and its one
// exception, sheets, stacking, ellipses, focus rings, and a screenshot of
// every screen, tab, sheet and call state in light and dark at 400 and 900 px.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { sleep } from "./kit/harness.mjs";
import { FakeService, DEMO_SESSION, restart, servicePage } from "./kit/service.mjs";

const service = new FakeService();
const page = await servicePage(service, { "notification.notify": () => null });
after(() => page.close());

// Applies the style sheet's light or dark variant whatever the desktop prefers:
// the sheet's dark rules are switched on or off, as the system preference would.
const scheme = (name) => page.eval((dark) => {
  if (!window.__darkRules) {
    window.__darkRules = [];
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule instanceof CSSMediaRule && /prefers-color-scheme:\s*dark/.test(rule.media.mediaText)) {
          window.__darkRules.push(rule);
        }
      }
    }
  }
  for (const rule of window.__darkRules) rule.media.mediaText = dark ? "all" : "not all";
  document.documentElement.style.colorScheme = dark ? "dark" : "light";
  return window.__darkRules.length;
}, name === "dark");

const style = (selector, props) => page.eval((sel, ps) => {
  const cs = getComputedStyle(document.querySelector(sel));
  return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
}, selector, props);

async function demoHome(width = 400) {
  await page.resize(width, 760);
  await restart(page, service, DEMO_SESSION);
  await page.waitFor(() => document.querySelectorAll("#recents li .who").length > 0);
}

test("tokens: light and dark values of background, text, surfaces, brand and banners", async () => {
  await demoHome();
  await page.eval(() => {
    const b = document.getElementById("conn-banner");
    b.hidden = false;
    b.textContent = "Connecting to the phone system…";
    return true;
  });
  const read = async () => ({
    body: await style("body", ["background-color", "color"]),
    bar: await style(".topbar", ["background-color", "border-bottom-color"]),
    active: (await style(".tabbar button.active", ["color"])).color,
    banner: await style("#conn-banner", ["background-color", "color"]),
  });
  await scheme("light");
  const light = await read();
  await scheme("dark");
  const dark = await read();
  await page.eval(() => { document.getElementById("conn-banner").className = "banner bad"; return true; });
  const darkBad = await style("#conn-banner", ["background-color", "color"]);
  await scheme("light");
  const lightBad = await style("#conn-banner", ["background-color", "color"]);
  assert.deepEqual(light, {
    body: { "background-color": "rgb(246, 247, 251)", color: "rgb(11, 16, 32)" },
    bar: { "background-color": "rgb(255, 255, 255)", "border-bottom-color": "rgb(226, 229, 238)" },
    active: "rgb(0, 94, 196)",
    banner: { "background-color": "rgb(255, 244, 214)", color: "rgb(107, 75, 0)" },
  });
  assert.deepEqual(dark, {
    body: { "background-color": "rgb(11, 16, 32)", color: "rgb(238, 240, 248)" },
    bar: { "background-color": "rgb(22, 30, 58)", "border-bottom-color": "rgb(42, 51, 82)" },
    active: "rgb(90, 165, 255)",
    banner: { "background-color": "rgb(58, 46, 5)", color: "rgb(255, 223, 138)" },
  });
  const red = { "background-color": "rgb(253, 227, 225)", color: "rgb(122, 22, 16)" };
  assert.deepEqual([lightBad, darkBad], [red, red]);
});

test("the hidden attribute beats every display rule; the keypad section is the one wide-layout exception", async () => {
  await demoHome();
  const hiddenShown = () => page.eval(() => [...document.querySelectorAll("[hidden]")]
    .filter((e) => getComputedStyle(e).display !== "none").map((e) => e.id || e.className));
  await page.eval(() => {
    for (const id of ["login-error", "btn-speaker", "adm-block-form", "toast", "call-controls", "call-keypad", "conn-banner"]) {
      document.getElementById(id).hidden = true;
    }
    document.getElementById("tab-dialer").hidden = true;
    return true;
  });
  assert.deepEqual(await hiddenShown(), []);
  await page.resize(900, 760);
  assert.deepEqual(await hiddenShown(), ["tab-dialer"]);
  assert.deepEqual(await style("#tab-dialer", ["display", "flex-direction", "border-right-width", "background-color"]), {
    display: "flex", "flex-direction": "column", "border-right-width": "1px", "background-color": "rgb(255, 255, 255)",
  });
  assert.equal((await style('.tabbar [data-tab="dialer"]', ["display"])).display, "none");
  assert.equal((await style("#recents li", ["padding"])).padding, "14px 24px");
  await page.resize(400, 760);
  assert.equal((await style("#recents li", ["padding"])).padding, "12px 16px");
});

test("sheets stay within 360 px and 92 % of the window; the extensions list scrolls past 42 % of the height", async () => {
  await demoHome();
  for (const [w, max] of [[400, 360], [340, 312.8]]) {
    await page.resize(w, 760);
    const width = await page.eval(() => {
      document.getElementById("account-btn").click();
      const r = document.getElementById("account").getBoundingClientRect().width;
      document.getElementById("account").close();
      return r;
    });
    assert.ok(Math.abs(width - max) < 1, `${w}: ${width}`);
  }
  await page.resize(400, 760);
  const list = await page.eval(() => {
    document.getElementById("account").showModal();
    const ul = document.getElementById("acc-ext");
    for (let i = 0; i < 30; i++) ul.append(Object.assign(document.createElement("li"), { textContent: "row " + i }));
    const out = [ul.clientHeight, ul.scrollHeight, getComputedStyle(ul).overflowY];
    document.getElementById("account").close();
    ul.replaceChildren();
    return out;
  });
  assert.ok(list[0] <= 0.42 * 760 + 1 && list[1] > list[0] && list[2] === "auto", JSON.stringify(list));
});

test("a toast shows above the call screen and an open sheet above both; long names end in an ellipsis", async () => {
  await demoHome();
  const top = await page.eval(async () => {
    const { toast, ask } = await import("./app.js");
    document.getElementById("call").hidden = false;
    toast("On top");
    const t = document.getElementById("toast").getBoundingClientRect();
    const atToast = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2).id;
    const answer = ask("Sure?", "Body", "Yes");
    const s = document.getElementById("confirm").getBoundingClientRect();
    const atSheet = document.elementFromPoint(s.left + s.width / 2, s.top + 10).closest("dialog").id;
    document.getElementById("confirm-cancel").click();
    await answer;
    document.getElementById("call").hidden = true;
    return [atToast, atSheet];
  });
  assert.deepEqual(top, ["toast", "confirm"]);

  const long = "Wanjiku Nyambura Wairimu-Kamau of the Very Long Department Name";
  const cut = await page.eval((n) => {
    const name = document.getElementById("me-name");
    name.textContent = n;
    const row = document.querySelector("#recents li .who b");
    row.textContent = n;
    return [name, row].map((e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow,
      getComputedStyle(e).whiteSpace, e.getClientRects().length]);
  }, long);
  assert.deepEqual(cut, [[true, "ellipsis", "nowrap", 1], [true, "ellipsis", "nowrap", 1]]);
});

test("Admin and Recents looks: long closure names, the disabled button, the time column, row edges; light and dark, 400 and 900 px", async () => {
  const LONG = "Annual general meeting of every regional branch, with the staff party after it";
  for (const width of [400, 900]) {
    for (const mode of ["light", "dark"]) {
      const tag = `${mode}-${width}`;
      await demoHome(width);
      await scheme(mode);
      // A closure made on the web covers today, under a long name.
      await page.eval(async (name) => {
        const { demoFetch } = await import("./demo.js");
        const { todayIn } = await import("./admin.js");
        const path = "/api/org/demo-org/pbx/policy";
        const { version, configuration } = JSON.parse((await demoFetch("GET", path, null, null)).body);
        const today = todayIn(configuration.timezone);
        configuration.holidays = [{ name, start: today, end: "2999-12-31" }];
        await demoFetch("PUT", path, null, JSON.stringify({ version, configuration }));
        return true;
      }, LONG);

      const recents = await page.eval(() => {
        const rows = [...document.querySelectorAll("#recents li")];
        const whens = rows.map((li) => li.querySelector(".when"));
        return {
          texts: new Set(whens.map((w) => /\d:\d\d/.test(w.textContent) ? "time" : "date")).size,
          widths: new Set(whens.map((w) => Math.round(w.getBoundingClientRect().width))).size,
          plays: new Set(rows.filter((li) => li.querySelector(".play"))
            .map((li) => Math.round(li.querySelector(".play").getBoundingClientRect().right))).size,
        };
      });
      assert.deepEqual(recents, { texts: 2, widths: 1, plays: 1 }, `recents ${tag}`);
      await page.eval(() => { document.getElementById("toast").hidden = true; return true; });
      await page.screenshot(`ui-looks-recents-${tag}`);

      await page.click('.tabbar [data-tab="admin"]');
      await page.waitFor(() => document.querySelector("#adm-hours .pill.bad") !== null &&
        document.querySelectorAll("#adm-team li").length > 0 && document.querySelector("#adm-balance b") !== null);
      const admin = await page.eval(() => {
        const $ = (id) => document.getElementById(id);
        const box = $("adm-hours").getBoundingClientRect();
        const pill = document.querySelector("#adm-hours .pill");
        const p = pill.getBoundingClientRect();
        const button = document.querySelector("#adm-hours button");
        const cs = getComputedStyle(button);
        const card = $("adm-balance").getBoundingClientRect().left;
        const rowStart = (li) => li.getBoundingClientRect().left + parseFloat(getComputedStyle(li).paddingLeft);
        return {
          pill: [pill.scrollWidth > pill.clientWidth, getComputedStyle(pill).textOverflow, p.right <= box.right, pill.title.length > 0],
          sideways: $("tab-admin").scrollWidth > $("tab-admin").clientWidth,
          button: [button.textContent, button.disabled, cs.cursor, cs.opacity, cs.pointerEvents],
          rows: [...document.querySelectorAll("#adm-team li, #adm-calls li, #adm-blocked li")]
            .map((li) => Math.round(rowStart(li) - card)).filter((d) => d !== 0),
          edges: [...document.querySelectorAll("#tab-admin h4"), $("adm-block-input")]
            .filter((e) => e.getClientRects().length > 0).map((e) => Math.round(e.getBoundingClientRect().left - card)).filter((d) => d !== 0),
          hoursEdge: Math.round(box.left - card),
          balance: $("adm-balance").querySelector("b").textContent,
        };
      });
      assert.deepEqual(admin, {
        pill: [true, "ellipsis", true, true],
        sideways: false,
        button: ["Closed on the web", true, "default", "0.5", "none"],
        rows: [],
        edges: [],
        hoursEdge: 0,
        balance: "KES 2,467.83",
      }, `admin ${tag}`);
      // The panel from its top, once the notices have faded.
      await page.waitFor(() => document.getElementById("toast").hidden, 6000);
      await page.eval(() => { document.getElementById("tab-admin").scrollTop = 0; return true; });
      await sleep(200);
      await page.screenshot(`ui-looks-admin-${tag}`);
    }
  }
  await scheme("light");
});

test("in the smallest window the keypad and the call screen scroll instead of cutting off or overlapping", async () => {
  await demoHome(340);
  await page.resize(340, 560);
  await page.click('.tabbar [data-tab="dialer"]');
  const pad = await page.eval(() => {
    const tab = document.getElementById("tab-dialer");
    const first = tab.firstElementChild.getBoundingClientRect().top;
    return [first >= tab.getBoundingClientRect().top, tab.scrollHeight > tab.clientHeight];
  });
  assert.deepEqual(pad, [true, true]);
  await page.screenshot("ui-keypad-light-340x560");

  await page.eval(() => { window.__phone.ring(); return true; });
  await page.click("#btn-answer");
  await page.click("#btn-keypad");
  await page.screenshot("ui-call-established-light-340x560");
  const call = await page.eval(() => {
    const screen = document.getElementById("call");
    screen.scrollTop = screen.scrollHeight;
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const order = [".call-who", "#call-keypad", "#call-controls", ".call-actions"].map(box);
    const apart = order.every((r, i) => i === 0 || order[i - 1].bottom <= r.top + 0.5);
    return [screen.scrollHeight > screen.clientHeight, apart, box("#btn-hangup").bottom <= innerHeight];
  });
  assert.deepEqual(call, [true, true, true]);
  await page.click("#btn-hangup");
  await page.resize(400, 760);
});

test("focused buttons and inputs show a 2 px brand outline, the number field none", async () => {
  await restart(page, service, null);
  const rings = await page.eval(() => ["login-btn", "ws"].map((id) => {
    const e = document.getElementById(id);
    e.focus();
    const cs = getComputedStyle(e);
    return [cs.outlineStyle, cs.outlineWidth, cs.outlineColor, cs.outlineOffset];
  }));
  assert.deepEqual(rings, [
    ["solid", "2px", "rgb(0, 94, 196)", "2px"],
    ["solid", "2px", "rgb(0, 94, 196)", "2px"],
  ]);
  await restart(page, service, DEMO_SESSION);
  await page.click('.tabbar [data-tab="dialer"]');
  assert.equal((await style("#dial-input", ["outline-style"]))["outline-style"], "none");
});

test("screenshots of every screen, tab, sheet and call state, light and dark, 400 and 900 px wide", async () => {
  const shots = [];
  const shot = async (name) => shots.push(await page.screenshot(name));
  for (const width of [400, 900]) {
    for (const mode of ["light", "dark"]) {
      const tag = `${mode}-${width}`;
      await page.resize(width, 760);
      await restart(page, service, null);
      await scheme(mode);
      await shot(`ui-signin-${tag}`);

      await restart(page, service, DEMO_SESSION);
      await scheme(mode);
      await page.waitFor(() => document.querySelectorAll("#recents li .who").length > 0);
      await page.waitFor(() => !document.getElementById("tab-btn-admin").hidden);
      await sleep(400);
      await shot(`ui-recents-${tag}`);
      if (width < 760) {
        await page.click('.tabbar [data-tab="dialer"]');
        await page.type("#dial-input", "0712 345 678");
        await shot(`ui-keypad-${tag}`);
      }
      await page.click('.tabbar [data-tab="contacts"]');
      await page.waitFor(() => document.querySelectorAll("#contacts li .who").length > 0);
      await shot(`ui-contacts-${tag}`);
      await page.click('.tabbar [data-tab="admin"]');
      await page.waitFor(() => document.querySelectorAll("#adm-team li").length > 0);
      await sleep(400);
      await shot(`ui-admin-${tag}`);
      await page.click('.tabbar [data-tab="recents"]');
      await sleep(400);

      await page.click("#status-btn");
      await shot(`ui-sheet-status-${tag}`);
      await page.click("#status-menu [data-close]");
      await page.click("#account-btn");
      await page.waitFor(() => document.querySelectorAll("#acc-ext li").length > 0);
      await shot(`ui-sheet-account-${tag}`);
      await page.click("#account [data-close]");
      await page.click("#recents .play");
      await page.waitFor(() => !document.getElementById("player-audio").hidden);
      // Let the media engine settle on the stream before the sheet closes.
      await page.waitFor(() => document.getElementById("player-audio").readyState >= 2, 5000);
      await shot(`ui-sheet-player-${tag}`);
      await page.click("#player [data-close]");
      await page.eval(async () => {
        (await import("./app.js")).ask("Close for today?", "Calls go to the closed destination until midnight.", "Close for today");
        return true;
      });
      await shot(`ui-sheet-confirm-${tag}`);
      await page.click("#confirm-cancel");

      await page.eval(() => { window.__phone.ring(); return true; });
      await sleep(300);
      await shot(`ui-call-incoming-${tag}`);
      await page.click("#btn-answer");
      await page.click("#btn-keypad");
      await page.click("#btn-mute");
      await sleep(1100);
      await shot(`ui-call-established-${tag}`);
      await page.click("#btn-hangup");
      await page.eval(async () => { (await import("./app.js")).dial("0712345678"); return true; });
      await sleep(200);
      await shot(`ui-call-outgoing-${tag}`);
      await page.click("#btn-hangup");
    }
  }
  assert.equal(shots.length, 2 * (12 + 11));
});
