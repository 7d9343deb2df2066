// A manual clock for the page: the `clock` of web/app.js (the controller and
// its screens) or of web/admin.js (the admin panel). Once taken over, that
// module's time stands still and its timers fire only when the test moves
// time on, so a test of a 5 s refresh or a 3 s ring burst waits for nothing.
// A reload of the page, or restore(), gives the real clock back.
//
//   const clock = await manualClock(page);               // web/app.js
//   const panel = await manualClock(page, "./admin.js");
//   await clock.advance(3000);   // runs every timer due by then, in order
//
// In the page, window.__manualClocks[module].advance(ms) does the same.

export async function manualClock(page, module = "./app.js") {
  await page.eval(async (name) => {
    const { clock } = await import(name);
    const real = { ...clock };
    const timers = new Map(); // handle -> { at, fn, every }
    let now = Date.now();
    let next = 0;
    const add = (fn, ms, every) => {
      const handle = `manual-${++next}`;
      const wait = Math.max(0, Number(ms) || 0);
      timers.set(handle, { at: now + wait, fn, every: every ? Math.max(1, wait) : 0 });
      return handle;
    };
    clock.now = () => new Date(now);
    clock.set = (fn, ms) => add(fn, ms, false);
    clock.every = (fn, ms) => add(fn, ms, true);
    // A timer armed before the takeover still runs on the real clock.
    clock.clear = (handle) => {
      if (!timers.delete(handle)) real.clear(handle);
    };
    window.__manualClocks = window.__manualClocks || {};
    window.__manualClocks[name] = {
      restore() {
        timers.clear();
        Object.assign(clock, real);
        delete window.__manualClocks[name];
      },
      advance(ms) {
        const end = now + ms;
        for (;;) {
          let due = null;
          for (const [handle, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [handle, t];
          if (!due) break;
          const [handle, t] = due;
          now = t.at;
          if (t.every) t.at += t.every;
          else timers.delete(handle);
          try { t.fn(); } catch (e) { queueMicrotask(() => { throw e; }); }
        }
        now = end;
        return now;
      },
    };
    return true;
  }, module);
  return {
    // Moves the module's time on by `ms`, firing what falls due.
    advance: (ms) => page.eval((name, m) => window.__manualClocks[name].advance(m), module, ms),
    // Gives the module its real clock back, for a page that stays loaded;
    // timers armed on the manual clock are dropped.
    restore: () => page.eval((name) => { window.__manualClocks[name]?.restore(); return true; }, module),
  };
}
