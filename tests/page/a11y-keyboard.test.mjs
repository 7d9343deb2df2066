// The page from the keyboard alone, with real key events through the toolkit:
// sign-in, the tabs, dialling from the keypad tab and from a row, the call
// controls and the keypad's digits typed during a call, an incoming call that
// takes the focus to Answer, the sheets (Escape closes them and the focus
// goes back to what opened them), the Admin tab's actions with their
// questions, and sign-out. Every focused control shows its focus.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./kit/harness.mjs";
import { FakeService, started } from "./kit/service.mjs";

await new FakeService().install();
const page = await openPage();
after(() => page.close());
await page.resize(400, 760);
await started(page);
await page.focus();

// What has the focus: its id, else its text, and whether it shows it.
const focused = () => page.eval(() => {
  const e = document.activeElement;
  if (!e || e === document.body) return { id: "", text: "", shown: false };
  const cs = getComputedStyle(e);
  const ring = cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 2;
  const line = cs.boxShadow !== "none";
  return {
    id: e.id,
    text: (e.getAttribute("aria-label") || e.textContent).trim().replace(/\s+/g, " "),
    tag: e.tagName.toLowerCase(),
    list: e.parentElement ? e.parentElement.id : "",
    shown: e.matches(":focus-visible") && (ring || line) && e.getClientRects().length > 0,
  };
});

// Presses `key` and waits until the focus (or the page) is as `want` says.
async function press(key, want, what = key) {
  await page.key(key);
  if (want) await page.waitFor(want, 5000);
  else await page.eval(() => true);
  return what;
}

// Types text one key at a time into the focused input and waits for it.
async function typeKeys(text) {
  for (const ch of text) await page.key(ch);
  await page.waitFor((t) => document.activeElement && document.activeElement.value === t, 5000, text);
}

// Presses Tab (or Shift+Tab) until the focused element matches `match`;
// every stop on the way must show its focus.
async function tabTo(match, { back = false, max = 60 } = {}) {
  const seen = [];
  for (let i = 0; i < max; i++) {
    await page.eval(() => { window.__was = document.activeElement; return true; });
    await page.key(back ? "shift+Tab" : "Tab");
    await page.waitFor(() => document.activeElement !== window.__was, 5000);
    const f = await focused();
    seen.push(f.id || f.text);
    if (f.id || f.text) assert.ok(f.shown, `focus not visible on ${f.id || f.text}`);
    if (match(f)) return f;
  }
  throw new Error(`never reached; went through ${seen.join(" | ")}`);
}

const state = () => page.eval(() => ({
  call: !document.getElementById("call").hidden,
  status: document.getElementById("call-status").textContent,
  said: document.getElementById("announce").textContent,
}));

test("sign-in from the keyboard: the first field has the focus, Tab walks the form, Enter submits", async () => {
  assert.equal((await focused()).id, "ws");
  await typeKeys("demo");
  await press("Tab", () => document.activeElement.id === "email");
  await typeKeys("kb@example.test");
  await press("Tab", () => document.activeElement.id === "password");
  await typeKeys("plum");
  await press("Tab", () => document.activeElement.id === "login-btn");
  assert.ok((await focused()).shown);
  await page.screenshot("a11y-focus-signin-light-400");
  await press("Return", () => !document.getElementById("home").hidden);
  await page.waitFor(() => document.querySelectorAll("#recents li[tabindex]").length > 0, 5000);
});

test("the home screen in order: status, account, rows, tab bar; the Keypad tab dials what is typed", async () => {
  const order = [];
  await tabTo((f) => { order.push(f.id || f.list || f.text); return f.text === "Keypad" && f.tag === "button" && !f.list; });
  assert.deepEqual(order.slice(0, 3), ["status-btn", "account-btn", "recents"]);
  assert.ok(order.indexOf("recents") < order.indexOf("Recents"));
  await page.screenshot("a11y-focus-tab-light-400");
  await press("Return", () => document.activeElement.id === "dial-input");
  assert.ok((await focused()).shown, "the number field shows its focus");
  await page.eval(() => {
    window.__tones = [];
    window.__phone.dtmf = (k) => window.__tones.push(k);
    return true;
  });
  await typeKeys("0712345678");
  await press("Return", () => !document.getElementById("call").hidden);
  // An outgoing call: the focus is on End, and the screen says whom it calls.
  assert.equal((await focused()).id, "btn-hangup");
  assert.equal((await state()).said, "Calling 0712345678");
  await page.waitFor(() => !document.getElementById("call-controls").hidden, 5000);
  assert.equal((await focused()).id, "btn-hangup");
  assert.equal((await state()).said, "Connected");
});

test("during a call: digits typed on the keyboard send tones; Mute, Keypad and Hold by Space and Enter; End", async () => {
  await page.key("1");
  await page.key("#");
  await page.key("*");
  await page.waitFor(() => window.__tones.length === 3, 5000);
  assert.deepEqual(await page.eval(() => window.__tones), ["1", "#", "*"]);
  // The home screen behind is out of the keyboard's reach.
  const stops = [];
  for (let i = 0; i < 6; i++) {
    await page.eval(() => { window.__was = document.activeElement; return true; });
    await page.key("Tab");
    await page.waitFor(() => document.activeElement !== window.__was, 5000);
    const f = await focused();
    // A blank stop is the focus leaving the page for the window, between rounds.
    if (!f.id && !f.text) continue;
    stops.push(f.id);
    assert.ok(f.shown, `focus not visible on ${f.id}`);
  }
  assert.ok(stops.every((id) => ["btn-mute", "btn-keypad", "btn-hold", "btn-hangup"].includes(id)), stops.join());
  await tabTo((f) => f.id === "btn-hold");
  await page.screenshot("a11y-focus-call-light-400");
  await press("space", () => document.getElementById("btn-hold").getAttribute("aria-pressed") === "true");
  await page.waitFor(() => document.getElementById("call-status").textContent.startsWith("On hold · "), 3000);
  assert.equal((await state()).said, "On hold");
  await press("Return", () => document.getElementById("btn-hold").getAttribute("aria-pressed") === "false");
  assert.equal((await state()).said, "Call resumed");
  await tabTo((f) => f.id === "btn-mute", { back: true });
  await press("space", () => document.getElementById("btn-mute").getAttribute("aria-pressed") === "true");
  await tabTo((f) => f.id === "btn-keypad");
  await press("Return", () => !document.getElementById("call-keypad").hidden);
  await tabTo((f) => f.id === "btn-hangup");
  await press("Return", () => document.getElementById("call").hidden);
  assert.equal((await state()).said, "Call ended");
  // The focus is back where the call was placed from.
  assert.equal((await focused()).id, "dial-input");
});

test("a row dials with Enter; an incoming call takes the focus to Answer; Enter answers, End ends", async () => {
  await tabTo((f) => f.text === "Recents" && !f.list && f.tag === "button");
  await press("Return", () => !document.getElementById("tab-recents").hidden);
  const row = await tabTo((f) => f.list === "recents");
  assert.ok(row.shown);
  await page.screenshot("a11y-focus-row-light-400");
  await press("Return", () => !document.getElementById("call").hidden);
  assert.equal((await focused()).id, "btn-hangup");
  await press("Return", () => document.getElementById("call").hidden);
  // The reload of the recents after the call keeps the focus on a row.
  await page.waitFor(() => document.activeElement && document.activeElement.parentElement &&
    document.activeElement.parentElement.id === "recents", 5000);

  await page.eval(() => { window.__phone.ring("0700111222", "Wanjiru Kamau"); return true; });
  await page.waitFor(() => document.activeElement.id === "btn-answer", 5000);
  assert.equal((await state()).said, "Incoming call from Wanjiru Kamau");
  assert.ok((await focused()).shown);
  await press("Return", () => !document.getElementById("call-controls").hidden);
  assert.equal((await focused()).id, "btn-hangup");
  await press("Return", () => document.getElementById("call").hidden);
});

test("sheets: Escape closes them and the focus goes back to the button that opened them", async () => {
  await tabTo((f) => f.id === "status-btn", { back: true });
  await press("Return", () => document.getElementById("status-menu").open);
  const inside = await page.eval(() => document.getElementById("status-menu").contains(document.activeElement));
  assert.ok(inside, "the focus is in the status menu");
  await page.screenshot("a11y-focus-sheet-light-400");
  await press("Escape", () => !document.getElementById("status-menu").open);
  await page.waitFor(() => document.activeElement.id === "status-btn", 5000);

  // Choosing a status from the keyboard.
  await press("Return", () => document.getElementById("status-menu").open);
  await tabTo((f) => f.text.endsWith("Away"));
  await press("Return", () => document.getElementById("status-btn").dataset.state === "AWAY");
  await page.waitFor(() => document.activeElement.id === "status-btn", 5000);

  await tabTo((f) => f.id === "account-btn");
  await press("Return", () => document.getElementById("account").open);
  assert.equal((await focused()).text, "Close");
  await press("Escape", () => !document.getElementById("account").open);
  await page.waitFor(() => document.activeElement.id === "account-btn", 5000);

  // A row's recording: its play button opens the player without dialling.
  const play = await tabTo((f) => f.text.startsWith("Listen to the recording"));
  await press("Return", () => document.getElementById("player").open);
  assert.equal(await page.eval(() => document.getElementById("call").hidden), true);
  await press("Escape", () => !document.getElementById("player").open);
  await page.waitFor((t) => document.activeElement.getAttribute("aria-label") === t, 5000, play.text);
});

test("the Admin tab's actions and their questions from the keyboard", async () => {
  await tabTo((f) => f.text === "Admin" && f.tag === "button" && !f.list);
  await press("Return", () => !document.getElementById("tab-admin").hidden);
  await page.waitFor(() => [...document.querySelectorAll("#adm-team button")].some((b) => b.textContent === "Disable"), 8000);
  const chip = await tabTo((f) => f.text === "Disable");
  assert.ok(chip.shown);
  await page.screenshot("a11y-focus-admin-light-400");
  // The question opens on Cancel; Escape answers no and gives the focus back.
  await press("Return", () => document.getElementById("confirm").open);
  assert.equal((await focused()).id, "confirm-cancel");
  await press("Escape", () => !document.getElementById("confirm").open);
  await page.waitFor(() => document.activeElement.textContent === "Disable", 5000);
  // Yes, from the keyboard: Shift+Tab to the confirming button.
  const before = await page.eval(() => document.querySelectorAll("#adm-disabled li").length);
  await press("Return", () => document.getElementById("confirm").open);
  await tabTo((f) => f.id === "confirm-ok", { back: true });
  await press("Return", () => !document.getElementById("confirm").open);
  await page.waitFor((n) => document.querySelectorAll("#adm-disabled li").length > n, 8000, before);
  // Blocking a number: the form's field and its button.
  await tabTo((f) => f.id === "adm-block-input");
  await typeKeys("0712 000 999");
  await press("Return", () => document.getElementById("confirm").open);
  await tabTo((f) => f.id === "confirm-ok", { back: true });
  await press("Return", () => [...document.querySelectorAll("#adm-blocked b")].some((b) => b.textContent === "+254712000999"), 8000);
});

test("sign-out from the account sheet puts the focus on the sign-in form", async () => {
  await tabTo((f) => f.id === "account-btn", { back: true, max: 80 });
  await press("Return", () => document.getElementById("account").open);
  await tabTo((f) => f.id === "sign-out", { back: true });
  await press("Return", () => !document.getElementById("login").hidden);
  await page.waitFor(() => document.getElementById("login").contains(document.activeElement), 5000);
});
