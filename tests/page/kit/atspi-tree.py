#!/usr/bin/python3
# Reads what the desktop's accessibility bus shows of one process, as a screen
# reader does: prints the tree of its accessible objects as JSON, one object
# per entry with its depth, role, name, states and attributes. With "events"
# it instead prints, one JSON line each, the text and children changes of the
# process's live regions until its input closes.
# Usage: atspi-tree.py PID [tree|events]
import json
import sys
import threading

import pyatspi


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def describe(acc, depth):
    try:
        attrs = dict(a.split(":", 1) for a in acc.getAttributes() if ":" in a)
    except Exception:
        attrs = {}
    try:
        states = sorted(pyatspi.stateToString(s) for s in acc.getState().getStates())
    except Exception:
        states = []
    text = ""
    try:
        t = acc.queryText()
        text = t.getText(0, min(t.characterCount, 200))
    except Exception:
        pass
    return {
        "depth": depth,
        "role": acc.getRoleName(),
        "name": acc.name or "",
        "description": acc.description or "",
        "states": states,
        "attrs": attrs,
        "text": text.replace("\ufffc", "").strip(),
    }


def walk(acc, depth, out):
    if acc is None or depth > 60:
        return
    try:
        node = describe(acc, depth)
    except Exception:
        # Gone while the page changed under the walk: skipped, like a
        # screen reader skips it.
        return
    out.append(node)
    try:
        n = acc.childCount
    except Exception:
        return
    for i in range(n):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        walk(child, depth + 1, out)


def tree(pid):
    app = app_of(pid)
    if app is None:
        print(json.dumps({"error": "no accessible application for process %d" % pid}))
        return
    out = []
    walk(app, 0, out)
    print(json.dumps(out))


def events(pid):
    def attrs_of(acc):
        return dict(a.split(":", 1) for a in acc.getAttributes() if ":" in a)

    def text_of(acc):
        try:
            t = acc.queryText()
            return t.getText(0, t.characterCount).replace("\ufffc", "").strip()
        except Exception:
            return ""

    def on_event(e):
        # A screen reader speaks text added to a live region: text inserted
        # into one, or a child added inside one (the child carries the
        # region's politeness as container-live).
        try:
            if e.type.startswith("object:children-changed:add"):
                target = e.any_data
                region = e.source
            elif e.type.startswith("object:text-changed:insert"):
                target = e.source
                region = e.source
            else:
                return
            # The page's objects live in the web view's own process: the
            # test's private bus carries no other application.
            if target is None:
                return
            attrs = attrs_of(target)
            live = attrs.get("container-live") or attrs.get("live")
            if not live or live == "off":
                return
            print(json.dumps({"type": e.type, "live": live, "role": target.getRoleName(),
                              "id": attrs.get("id", "") or attrs_of(region).get("id", ""),
                              "text": text_of(target)}), flush=True)
        except Exception:
            pass

    pyatspi.Registry.registerEventListener(on_event, "object:text-changed", "object:children-changed")

    def stop_on_eof():
        sys.stdin.read()
        pyatspi.Registry.stop()

    threading.Thread(target=stop_on_eof, daemon=True).start()
    print(json.dumps({"type": "ready"}), flush=True)
    pyatspi.Registry.start()


if __name__ == "__main__":
    pid = int(sys.argv[1])
    mode = sys.argv[2] if len(sys.argv) > 2 else "tree"
    (events if mode == "events" else tree)(pid)
