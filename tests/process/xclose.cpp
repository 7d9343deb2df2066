// Asks every top-level window titled ARGV[1] to close, as a window manager's
// close button does (WM_DELETE_WINDOW). Prints how many windows it found.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

// Walks the root window's direct children, skips any that are not viewable, and matches each one's
// WM_NAME exactly against the first argument. With "--count" as the second argument it only counts
// the matches; otherwise it sends each match a WM_PROTOCOLS client message. Exits with 2 on a
// missing argument or display.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool list_only = argc > 2 && std::strcmp(argv[2], "--count") == 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(d, root, &root, &parent, &kids, &n);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  int found = 0;
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    if (XFetchName(d, kids[i], &name) && name && std::strcmp(name, argv[1]) == 0) {
      ++found;
      if (!list_only) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = kids[i];
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        // Following the ICCCM, l[0] names the requested protocol and l[1] carries its timestamp.
        e.xclient.data.l[0] = long(del);
        e.xclient.data.l[1] = CurrentTime;
        // With NoEventMask and no propagation, the event goes to the client that created the
        // window.
        XSendEvent(d, kids[i], False, NoEventMask, &e);
      }
    }
    if (name) XFree(name);
  }
  if (kids) XFree(kids);
  // XSendEvent only queues the request, so flush before closing.
  XFlush(d);
  XCloseDisplay(d);
  std::printf("%d\n", found);
  return 0;
}
