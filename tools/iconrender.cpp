// Build step: renders the logo into the desktop icon at one size (PNG).
// iconrender SVG SIZE OUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: iconrender SVG SIZE OUT.png\n");
    return 2;
  }
  int size = std::atoi(argv[2]);
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &err);
  if (!pb || !gdk_pixbuf_save(pb, argv[3], "png", &err, nullptr)) {
    std::fprintf(stderr, "iconrender: %s\n", err ? err->message : "failed");
    return 1;
  }
  g_object_unref(pb);
  return 0;
}
