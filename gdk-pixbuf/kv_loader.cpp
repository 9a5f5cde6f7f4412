// SPDX-License-Identifier: MIT
// gdk-pixbuf loader module for KV containers. gdk-pixbuf hands the file over
// in pieces; the container is decoded once the last piece is in, because the
// planes of a frame can only be decoded whole.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <kvz/decode.h>
#include <kvz/pixels.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

struct Load {
  GdkPixbufModuleSizeFunc size;
  GdkPixbufModulePreparedFunc prepared;
  GdkPixbufModuleUpdatedFunc updated;
  gpointer user_data;
  std::vector<std::uint8_t> bytes;
  kvz::Status refusal;  // why a piece was refused, for the close that follows
};

void out_of_memory(GError** error) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                      "not enough memory to load the KV image");
}

void refuse(const kvz::Status& status, GError** error) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR,
                      status.code() == kvz::Error::out_of_memory ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                                                                 : GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                      status.message().c_str());
}

gpointer begin_load(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                    GdkPixbufModuleUpdatedFunc updated, gpointer user_data, GError** error) {
  auto* load = new (std::nothrow) Load{size, prepared, updated, user_data, {}, {}};
  if (!load) out_of_memory(error);
  return load;
}

// A container that passes the memory limit is refused as that piece arrives,
// not once all of it is in memory: by the library, from its header and size.
gboolean load_increment(gpointer context, const guchar* data, guint length, GError** error) {
  Load& load = *static_cast<Load*>(context);
  auto& bytes = load.bytes;
  const std::uint64_t limit = kvz::Limits{}.max_memory_bytes;
  const std::uint64_t size = bytes.size() + std::uint64_t{length};
  if (size > limit) {
    std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + std::min(bytes.size(), kvz::kMaxHeaderBytes));
    head.insert(head.end(), data, data + std::min<std::size_t>(length, kvz::kMaxHeaderBytes - head.size()));
    kvz::Header header;
    load.refusal = kvz::probe_header(head, size, header);
    std::vector<std::uint8_t>().swap(bytes);
    refuse(load.refusal, error);
    return FALSE;
  }
  try {
    // Grown as a vector grows, but never past the limit.
    if (size > bytes.capacity()) {
      const std::uint64_t grown = std::max<std::uint64_t>(size, 2 * std::uint64_t{bytes.capacity()});
      bytes.reserve(static_cast<std::size_t>(std::min(limit, grown)));
    }
    bytes.insert(bytes.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    out_of_memory(error);
    return FALSE;
  }
  return TRUE;
}

// Decodes the whole container into a pixbuf and hands it to gdk-pixbuf.
gboolean finish(Load& load, GError** error) {
  if (!load.refusal) {
    refuse(load.refusal, error);
    return FALSE;
  }
  kvz::Image image;
  if (const kvz::Status status = kvz::decode(load.bytes, image); !status) {
    refuse(status, error);
    return FALSE;
  }
  std::vector<std::uint8_t>().swap(load.bytes);

  const int W = static_cast<int>(image.header.width());
  const int H = static_cast<int>(image.header.height());
  int width = W;
  int height = H;
  // A caller that only wants the size sets it to 0.
  if (load.size) {
    load.size(&width, &height, load.user_data);
    if (width == 0 || height == 0) return TRUE;
  }
  const kvz::PixelLayout layout = image.header.pixel_layout();
  const bool alpha = kvz::has_alpha(layout);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, W, H);
  if (!pixbuf) {
    out_of_memory(error);
    return FALSE;
  }
  const std::size_t in_row = static_cast<std::size_t>(W) * kvz::bytes_per_pixel(layout);
  const std::size_t out_row = static_cast<std::size_t>(W) * (alpha ? 4 : 3);
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < H; ++y) {
    kvz::to_rgb8({image.pixels.data() + y * in_row, in_row}, layout, {}, {out + y * stride, out_row});
  }
  if (load.prepared) load.prepared(pixbuf, nullptr, load.user_data);
  if (load.updated) load.updated(pixbuf, 0, 0, W, H, load.user_data);
  g_object_unref(pixbuf);
  return TRUE;
}

// Takes ownership back from gdk-pixbuf, so the Load is freed whether finish succeeds or fails, and
// the context is invalid afterwards.
gboolean stop_load(gpointer context, GError** error) {
  const std::unique_ptr<Load> load(static_cast<Load*>(context));
  return finish(*load, error);
}

}  // namespace

extern "C" {

// gdk-pixbuf looks up fill_vtable and fill_info by name in the module, hence the C linkage and the
// export.
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->begin_load = begin_load;
  module->stop_load = stop_load;
  module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  // Static because info keeps pointers to these tables after the return. The null mask asks for an
  // exact match of both bytes, 100 is the highest relevance, and a null entry ends each table.
  static GdkPixbufModulePattern signature[] = {{const_cast<gchar*>("KV"), nullptr, 100}, {nullptr, nullptr, 0}};
  static const gchar* mime_types[] = {"image/x-kv", nullptr};
  static const gchar* extensions[] = {"kv", nullptr};
  info->name = const_cast<gchar*>("kv");
  info->signature = signature;
  info->description = const_cast<gchar*>("KV raster container");
  info->mime_types = const_cast<gchar**>(mime_types);
  info->extensions = const_cast<gchar**>(extensions);
  // Lets gdk-pixbuf run loads in parallel, so state that changes during a load belongs in Load,
  // not in globals.
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("");
}

}  // extern "C"
