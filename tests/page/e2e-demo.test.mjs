// The demo workspace end to end through the real start-up path: signing in
// with the demo password, every tab and sheet, a call rung on the demo phone
// and answered on the call screen, and the Admin tab's actions one after the
// other on the demo's own data (closing for today and opening again, blocking
// and unblocking, listening in and stopping, disabling and restoring).
// Screenshots of the Admin tab with a monitored call and a disabled person.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPage, sleep } from "./kit/harness.mjs";
import { FakeService, started, signIn, visible } from "./kit/service.mjs";

// The `api` command is faked only to see that the demo never calls it.
const service = await new FakeService().install();
const page = await openPage();
after(() => page.close());
await page.resize(400, 760);
await started(page);

const scheme = (dark) => page.eval((d) => {
  if (!window.__darkRules) {
    window.__darkRules = [];
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule instanceof CSSMediaRule && /prefers-color-scheme:\s*dark/.test(rule.media.mediaText)) window.__darkRules.push(rule);
      }
    }
  }
  for (const rule of window.__darkRules) rule.media.mediaText = d ? "all" : "not all";
  document.documentElement.style.colorScheme = d ? "dark" : "light";
  return true;
}, dark);

// Clicks the button labelled `label` in the first row of list `id` whose text
// matches `row` (a regular expression source), once it is enabled (change
// buttons are off until the last change's reload has landed); false when
// there is none.
const press = async (id, label, row = "") => {
  const state = () => page.eval((i, l, r) => {
    const re = new RegExp(r);
    for (const li of document.getElementById(i).children) {
      if (!re.test(li.textContent)) continue;
      const b = [...li.querySelectorAll("button")].find((x) => x.textContent.trim() === l);
      if (b) return b.disabled ? "off" : "on";
    }
    return "none";
  }, id, label, row);
  if (await state() === "none") return false;
  await page.waitFor((i, l, r) => {
    const re = new RegExp(r);
    for (const li of document.getElementById(i).children) {
      if (!re.test(li.textContent)) continue;
      const b = [...li.querySelectorAll("button")].find((x) => x.textContent.trim() === l && !x.disabled);
      if (b) { b.click(); return true; }
    }
    return false;
  }, 5000, id, label, row);
  return true;
};
const buttonIn = (id, label) => page.eval((i, l) =>
  [...document.getElementById(i).querySelectorAll("button")].some((b) => b.textContent.trim() === l && !b.disabled), id, label);
const clickIn = async (id, label) => {
  const found = await page.eval((i, l) =>
    [...document.getElementById(i).querySelectorAll("button")].some((x) => x.textContent.trim() === l), id, label);
  if (!found) throw new Error(`no ${label} button in #${id}`);
  await page.waitFor((i, l) => {
    const b = [...document.getElementById(i).querySelectorAll("button")].find((x) => x.textContent.trim() === l && !x.disabled);
    if (b) b.click();
    return Boolean(b);
  }, 5000, id, label);
  return true;
};
// Answers the confirm sheet's question with its OK button.
async function confirm(label) {
  await page.waitFor(() => document.getElementById("confirm").open);
  if (label) assert.equal(await page.text("#confirm-ok"), label);
  await page.click("#confirm-ok");
  await page.waitFor(() => !document.getElementById("confirm").open);
}
const texts = (id) => page.eval((i) => [...document.getElementById(i).children].map((li) => li.textContent), id);

test("the demo signs in with any e-mail and the demo password, and never calls the backend", async () => {
  await signIn(page, { ws: "demo", email: "someone@example.test", password: "plum" });
  await page.waitFor(() => !document.getElementById("home").hidden, 5000);
  await page.waitFor(() => document.getElementById("conn-banner").hidden, 5000);
  await page.waitFor(() => document.querySelectorAll("#recents li .who").length > 0, 5000);
  assert.deepEqual(service.requests, []);
});

test("every tab and sheet opens", async () => {
  for (const tab of ["dialer", "contacts", "admin", "recents"]) {
    await page.click(`.tabbar [data-tab="${tab}"]`);
    assert.equal(await visible(page, `tab-${tab}`), true, tab);
  }
  await page.click("#status-btn");
  await page.waitFor(() => document.getElementById("status-menu").open);
  await page.eval(() => document.getElementById("status-menu").close());
  await page.click("#account-btn");
  await page.waitFor(() => document.getElementById("account").open);
  await page.eval(() => document.getElementById("account").close());
  await page.click("#recents li .play");
  await page.waitFor(() => document.getElementById("player").open);
  await page.eval(() => document.getElementById("player").close());
  assert.deepEqual(service.requests, []);
});

test("a demo call rings the call screen, is answered, ticks and ends", async () => {
  await page.eval(() => window.__phone.ring());
  await page.waitFor(() => !document.getElementById("call").hidden && !document.getElementById("btn-answer").hidden);
  assert.ok((await page.text("#call-name")).length > 0);
  await page.click("#btn-answer");
  await page.waitFor(() => !document.getElementById("call-controls").hidden);
  await page.waitFor(() => document.getElementById("call-status").textContent === "0:01", 3000);
  await page.click("#btn-hangup");
  await page.waitFor(() => document.getElementById("call").hidden);
});

test("Admin: close for today and open again, block and unblock, listen and stop, disable and restore", async () => {
  await page.click('.tabbar [data-tab="admin"]');
  await page.waitFor(() => document.querySelectorAll("#adm-team li").length > 0, 5000);

  await page.waitFor(() => [...document.querySelectorAll("#adm-hours button")].some((b) => b.textContent === "Close for today" && !b.disabled), 5000);
  await clickIn("adm-hours", "Close for today");
  await confirm("Close now");
  await page.waitFor(() => [...document.querySelectorAll("#adm-hours button")].some((b) => b.textContent === "Open again"), 5000);
  await clickIn("adm-hours", "Open again");
  if (await page.eval(() => document.getElementById("confirm").open)) await confirm();
  await page.waitFor(() => [...document.querySelectorAll("#adm-hours button")].some((b) => b.textContent === "Close for today"), 5000);

  await page.type("#adm-block-input", "0712 345 678");
  await page.eval(() => document.getElementById("adm-block-form").requestSubmit());
  await confirm("Block");
  await page.waitFor(() => document.getElementById("adm-blocked").textContent.includes("712345678"), 5000);
  assert.equal(await press("adm-blocked", "Unblock", "712345678"), true);
  await confirm("Unblock");
  await page.waitFor(() => !document.getElementById("adm-blocked").textContent.includes("712345678"), 5000);

  await page.waitFor(() => [...document.querySelectorAll("#adm-calls button")].some((b) => b.textContent === "Listen"), 8000);
  await clickIn("adm-calls", "Listen");
  if (await page.eval(() => document.getElementById("confirm").open)) await confirm();
  await page.waitFor(() => document.querySelector("#adm-calls .pill.warn") !== null, 5000);
  // The monitoring call rings this phone; it is answered, and Stop ends it.
  await page.waitFor(() => !document.getElementById("call").hidden && !document.getElementById("btn-answer").hidden, 5000);
  assert.equal(await page.text("#call-name"), "Listen: Peter Mwangi");
  await page.click("#btn-answer");
  await page.waitFor(() => !document.getElementById("call-controls").hidden, 5000);
  await clickIn("adm-calls", "Stop");
  await page.waitFor(() => document.querySelector("#adm-calls .pill.warn") === null, 5000);
  await page.waitFor(() => document.getElementById("call").hidden, 5000);

  const before = await texts("adm-disabled");
  assert.equal(await press("adm-team", "Disable"), true);
  await confirm("Disable");
  await page.waitFor((n) => document.getElementById("adm-disabled").children.length > n && !document.getElementById("adm-disabled-head").hidden, 5000, before.length);
  assert.equal(await press("adm-disabled", "Restore"), true);
  await confirm("Restore");
  await page.waitFor((n) => document.getElementById("adm-disabled").children.length === n, 5000, before.length);
  assert.deepEqual(service.requests, []);
});

test("screenshots of the Admin tab with a monitored call and a disabled person, light and dark, narrow and wide", async () => {
  await clickIn("adm-calls", "Listen");
  if (await page.eval(() => document.getElementById("confirm").open)) await confirm();
  await page.waitFor(() => document.querySelector("#adm-calls .pill.warn") !== null, 5000);
  // The monitoring call's ring is declined; the monitoring stays listed.
  await page.waitFor(() => !document.getElementById("call").hidden, 5000);
  await page.click("#btn-decline");
  await page.waitFor(() => document.getElementById("call").hidden, 5000);
  assert.equal(await press("adm-team", "Disable"), true);
  await confirm("Disable");
  await page.waitFor(() => !document.getElementById("adm-disabled-head").hidden, 5000);
  // The notices of those actions fade first; the panel is shown from its top.
  await page.waitFor(() => document.getElementById("toast").hidden, 6000);
  await page.eval(() => {
    document.activeElement?.blur();
    for (let e = document.getElementById("adm-balance"); e; e = e.parentElement) e.scrollTop = 0;
    window.scrollTo(0, 0);
    return true;
  });
  for (const width of [400, 900]) {
    for (const dark of [false, true]) {
      await page.resize(width, 900);
      await scheme(dark);
      await sleep(300);
      await page.screenshot(`e2e-admin-${dark ? "dark" : "light"}-${width}`);
    }
  }
  await scheme(false);
  await page.resize(400, 760);
});
