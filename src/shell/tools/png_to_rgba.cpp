// Build-time tool: decodes a PNG into raw RGBA rows (top to bottom).
//   png_to_rgba <in.png> <out.rgba> <width> <height>
#include <cstdio>
#include <cstdlib>

#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: png_to_rgba <in.png> <out.rgba> <width> <height>\n");
    return 2;
  }
  int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  GError* err = nullptr;
  // FALSE gives up the aspect ratio, so the picture is exactly w by h, which the row loop below
  // relies on.
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_scale(argv[1], w, h, FALSE, &err);
  if (!pb) {
    std::fprintf(stderr, "png_to_rgba: %s\n", err->message);
    return 1;
  }
  // The output has four bytes per pixel. gdk_pixbuf_add_alpha returns a new picture, so the old
  // one is released here.
  if (!gdk_pixbuf_get_has_alpha(pb)) {
    GdkPixbuf* a = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = a;
  }
  FILE* f = std::fopen(argv[2], "wb");
  if (!f) return 1;
  int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  // Rows in memory may be padded up to the stride; writing them singly leaves the padding out.
  for (int y = 0; y < h; ++y) std::fwrite(px + y * stride, 1, static_cast<size_t>(w) * 4, f);
  std::fclose(f);
  g_object_unref(pb);
  return 0;
}
