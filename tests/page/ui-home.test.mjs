// The home screen's controls: keypads, dialling, tabs and the wide layout,
// toasts, questions, sheets, the banner, and service texts kept as text.
import { test, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { fakeCommand, sleep, until } from "./kit/harness.mjs";
import { FakeService, SESSION, reply, restart, rows, servicePage, visible } from "./kit/service.mjs";
import { manualClock } from "./kit/clock.mjs";

const service = new FakeService();
const page = await servicePage(service);
after(() => page.close());
beforeEach(async () => {
  service.reset();
  await page.resize(400, 760);
  await restart(page, service, SESSION);
});

// Replaces the phone's operations by recorders (the phone itself stays).
const spyPhone = () => page.eval(() => {
  const p = window.__phone;
  window.__calls = [];
  for (const m of ["call", "nudge", "resume", "dtmf"]) {
    p[m] = (...a) => { window.__calls.push([m, ...a]); return Promise.resolve(); };
  }
  return true;
});

test("the number field keeps only digits, *, # and +, typed or pasted", async () => {
  const cases = [
    ["12a b-3", "123"],
    ["0712 345 678", "0712345678"],
    ["+254 (712) 345-678", "+254712345678"],
    ["*#06#", "*#06#"],
    ["call me", ""],
  ];
  for (const [typed, kept] of cases) {
    await page.type("#dial-input", typed);
    assert.equal(await page.eval(() => document.getElementById("dial-input").value), kept, typed);
  }
});

test("both keypads have twelve labelled keys; the tab's keys append and Delete removes the last", async () => {
  const pads = await page.eval(() => ["keypad", "call-keypad"].map((id) =>
    [...document.getElementById(id).children].map((b) => [b.type, b.getAttribute("aria-label"), b.textContent])));
  const expected = [["button", "1", "1"], ["button", "2", "2ABC"], ["button", "3", "3DEF"],
    ["button", "4", "4GHI"], ["button", "5", "5JKL"], ["button", "6", "6MNO"],
    ["button", "7", "7PQRS"], ["button", "8", "8TUV"], ["button", "9", "9WXYZ"],
    ["button", "*", "*"], ["button", "0", "0+"], ["button", "#", "#"]];
  assert.deepEqual(pads, [expected, expected]);

  await page.type("#dial-input", "");
  for (const key of ["0", "7", "*", "#"]) await page.click(`#keypad button[aria-label="${key}"]`);
  assert.equal(await page.eval(() => document.getElementById("dial-input").value), "07*#");
  await page.click("#dial-back");
  await page.click("#dial-back");
  assert.equal(await page.eval(() => document.getElementById("dial-input").value), "07");
});

test("dialling cleans the number, and a number with nothing dialable does nothing", async () => {
  await spyPhone();
  await page.eval(async () => {
    const app = await import("./app.js");
    await app.dial("--- ()");
    await app.dial("");
    await app.dial("0712 345 678");
    return true;
  });
  await page.type("#dial-input", "1004");
  await page.click("#dial-call");
  await page.eval(() => {
    document.getElementById("dial-input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    return true;
  });
  assert.deepEqual(await page.eval(() => window.__calls), [["call", "0712345678"], ["call", "1004"], ["call", "1004"]]);
  await page.type("#dial-input", "");
  await page.click("#dial-call");
  assert.equal(await page.eval(() => window.__calls.length), 3);
});

test("a refused call shows the phone's message, closes the call screen and reloads the recents after 1.5 s", async () => {
  await page.eval(() => {
    window.__phone.call = () => Promise.reject(new Error("Orvanta needs your microphone for calls."));
    document.getElementById("call").hidden = false;
    return true;
  });
  const before = service.sent("GET", /^\/api\/calls\/in-org\//).length;
  const clock = await manualClock(page);
  await page.eval(async () => { await (await import("./app.js")).dial("0712345678"); return true; });
  assert.equal(await page.text("#toast"), "Orvanta needs your microphone for calls.");
  assert.equal(await visible(page, "call"), false);
  await clock.advance(1499);
  assert.equal(service.sent("GET", /^\/api\/calls\/in-org\//).length, before);
  await clock.advance(1);
  await until(() => service.sent("GET", /^\/api\/calls\/in-org\//).length > before);
  assert.equal(service.sent("GET", /^\/api\/calls\/in-org\//).length, before + 1);
});

test("a second toast replaces the first at once and gets its own full time", async () => {
  await manualClock(page);
  const seen = await page.eval(async () => {
    const { toast } = await import("./app.js");
    const t = document.getElementById("toast");
    const at = (ms) => { window.__manualClocks["./app.js"].advance(ms); return t.hidden ? null : t.textContent; };
    toast("first");
    const a = at(2000);
    toast("second");
    const b = at(0);
    const c = at(1800);  // 3800 ms after the first
    const d = at(1699);  // 3499 ms after the second
    const e = at(1);     // 3500 ms after the second
    return [a, b, c, d, e];
  });
  assert.deepEqual(seen, ["first", "second", "second", "second", null]);
});

test("tabs switch sections; widening on the Keypad tab shows Recents and keeps the keypad on the left", async () => {
  const layout = () => page.eval(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== "none";
    return {
      active: document.querySelector(".tabbar button.active").dataset.tab,
      recents: shown("tab-recents"),
      dialer: shown("tab-dialer"),
      dialerHidden: document.getElementById("tab-dialer").hidden,
      contacts: shown("tab-contacts"),
      keypadButton: getComputedStyle(document.querySelector('.tabbar [data-tab="dialer"]')).display !== "none",
      focus: document.activeElement && document.activeElement.id,
    };
  });
  await page.click('.tabbar [data-tab="dialer"]');
  let l = await layout();
  assert.deepEqual([l.active, l.recents, l.dialer, l.contacts, l.keypadButton, l.focus],
    ["dialer", false, true, false, true, "dial-input"]);

  await page.resize(900, 700);
  await page.waitFor(() => !document.getElementById("tab-recents").hidden);
  l = await layout();
  assert.deepEqual([l.active, l.recents, l.dialer, l.dialerHidden, l.keypadButton], ["recents", true, true, true, false]);
  const box = await page.eval(() => {
    const r = (id) => document.getElementById(id).getBoundingClientRect();
    return { dialer: r("tab-dialer").toJSON(), recents: r("tab-recents").toJSON() };
  });
  assert.ok(box.dialer.width >= 320 && box.dialer.width <= 380, JSON.stringify(box));
  assert.ok(box.recents.left >= box.dialer.right - 1, JSON.stringify(box));

  await page.click('.tabbar [data-tab="contacts"]');
  l = await layout();
  assert.deepEqual([l.active, l.recents, l.dialer, l.contacts], ["contacts", false, true, true]);

  await page.click('.tabbar [data-tab="recents"]');
  await page.resize(400, 760);
  await sleep(100);
  l = await layout();
  assert.deepEqual([l.active, l.recents, l.dialer, l.keypadButton], ["recents", true, false, true]);
});

test("a question answers true on its button, false on Cancel and on Escape, with Cancel focused", async () => {
  const answers = await page.eval(async () => {
    const { ask } = await import("./app.js");
    const out = [];
    const d = document.getElementById("confirm");
    const q = (how) => {
      const p = ask("Close for today?", "Calls go to voicemail.", "Close");
      out.push([document.getElementById("confirm-title").textContent,
        document.getElementById("confirm-ok").textContent, document.activeElement.id, d.open]);
      how();
      return p;
    };
    out.push(await q(() => document.getElementById("confirm-ok").click()));
    out.push(await q(() => document.getElementById("confirm-cancel").click()));
    // Escape: the dialog's own close request, as the key gives it.
    out.push(await q(() => (d.requestClose ? d.requestClose() : d.close())));
    out.push(d.open);
    return out;
  });
  const shown = ["Close for today?", "Close", "confirm-cancel", true];
  assert.deepEqual(answers, [shown, true, shown, false, shown, false, false]);
});

test("sheets close by their data-close buttons; the account sheet opens on its Close button", async () => {
  const r = await page.eval(async () => {
    const out = {};
    document.getElementById("account-btn").click();
    out.accountOpen = document.getElementById("account").open;
    out.focus = document.activeElement.textContent;
    document.querySelector("#account [data-close]").click();
    out.accountAfter = document.getElementById("account").open;
    document.getElementById("status-btn").click();
    out.statusOpen = document.getElementById("status-menu").open;
    document.querySelector("#status-menu [data-close]").click();
    out.statusAfter = document.getElementById("status-menu").open;
    return out;
  });
  assert.deepEqual(r, { accountOpen: true, focus: "Close", accountAfter: false, statusOpen: true, statusAfter: false });
});

test("the banner: red with the failure when the SIP configuration cannot be fetched", async () => {
  await page.waitFor(() => document.getElementById("conn-banner").classList.contains("bad"));
  assert.deepEqual(await page.eval(() => {
    const b = document.getElementById("conn-banner");
    return [b.hidden, b.className, b.textContent];
  }), [false, "banner bad", "The server is having trouble. Try again shortly."]);
});

test("online nudges the phone; coming back into view resumes it and reloads the recents", async () => {
  await spyPhone();
  const before = service.sent("GET", /^\/api\/calls\/in-org\//).length;
  await page.eval(() => {
    window.dispatchEvent(new Event("online"));
    document.dispatchEvent(new Event("visibilitychange"));
    return true;
  });
  await sleep(200);
  assert.deepEqual(await page.eval(() => window.__calls), [["nudge"], ["resume"]]);
  assert.equal(service.sent("GET", /^\/api\/calls\/in-org\//).length, before + 1);
});

test("the version shows in the account sheet; Speaker shows only on a true speaker reply", async () => {
  assert.equal(await page.text("#app-version"), "1.0.0");
  const probes = [];
  for (const [answer, shown] of [[false, false], [true, true], ["fail", false]]) {
    service.speaker = answer;
    await fakeCommand("speaker", (args) => {
      probes.push(args);
      if (answer === "fail") throw "bridge failure";
      return answer;
    });
    await restart(page, service, SESSION);
    await sleep(100);
    assert.equal(await page.eval(() => document.getElementById("btn-speaker").hidden), !shown, String(answer));
  }
  assert.deepEqual(probes, [{ on: false }, { on: false }, { on: false }]);
  await service.install();
});

test("names and numbers from the service appear as text and never run as markup", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  service.on("GET", /^\/api\/calls\/in-org\//, () => reply(200, {
    content: [{ callerNumber: "0711", callerName: evil, status: "ANSWERED", duration: 3, recordingUrl: "r.wav" }],
  }));
  service.on("GET", "/api/contacts/all", () => reply(200, [{ name: evil, phoneNumber: "<b>1</b>", company: "<i>x</i>" }]));
  service.on("GET", /\/live\/agents$/, () => reply(200, { agents: [{ id: "x", name: evil, extension: "1002", state: "<script>" }] }));
  await restart(page, service, SESSION);
  await page.waitFor(() => document.querySelector("#recents li .who"));
  await page.click("#account-btn");
  await page.waitFor(() => document.querySelector("#acc-ext li"));
  await page.waitFor(() => document.querySelector("#contacts li .who"));
  await sleep(300);
  const [recent] = await rows(page, "recents");
  const [contact] = await rows(page, "contacts");
  const [colleague] = await rows(page, "acc-ext");
  assert.equal(recent.title, evil);
  assert.equal(recent.play.label, "Listen to the recording of the call with " + evil);
  assert.equal(contact.title, evil);
  assert.equal(contact.sub, "<b>1</b> · <i>x</i>");
  assert.equal(colleague.title, evil);
  assert.equal(colleague.sub, "Ext 1002 · Status unknown");
  assert.deepEqual(await page.eval(() => [
    document.querySelectorAll("#recents img, #contacts img, #contacts b b, #acc-ext img, script:not([src])").length,
    window.__pwned === undefined,
  ]), [0, true]);
  await page.click("#account [data-close]");
});
