// A manual clock for the page controller (the `clock` of web/app.js): once
// taken over, the controller's time stands still and its timers fire only
// when the test moves time on, so a test of a 5 s refresh or a 3 s ring burst
// waits for nothing. A reload of the page gives the real clock back.
//
//   const clock = await manualClock(page);
//   await clock.advance(3000);   // runs every timer due by then, in order
//   await clock.armed();         // resolves once some timer is waiting

export async function manualClock(page) {
  await page.eval(async () => {
    const { clock } = await import("./app.js");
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
    window.__manualClock = {
      pending: () => timers.size,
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
  });
  return {
    // Moves the page's time on by `ms`, firing what falls due.
    advance: (ms) => page.eval((m) => window.__manualClock.advance(m), ms),
    // Waits until at least `count` timers are armed.
    armed: (count = 1) => page.waitFor((n) => window.__manualClock.pending() >= n, 5000, count),
  };
}
