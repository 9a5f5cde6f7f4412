// SPDX-License-Identifier: MIT
// The loader module as gdk-pixbuf's users meet it: gdk_pixbuf_new_from_file,
// a GdkPixbufLoader fed in pieces, and gdk-pixbuf-thumbnailer, all through the
// build tree's loaders cache (GDK_PIXBUF_MODULE_FILE) and MIME database
// (XDG_DATA_DIRS), which gdk-pixbuf consults to choose a loader. Files are
// written by the kvz tool, and the pixels must equal those of its PNG output.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <kvz/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with `env` (NAME=VALUE, space-separated) added to the environment;
// returns its exit status, with its stderr in `err`.
int run(const std::vector<std::string>& args, std::string* err = nullptr, const char* env = "") {
  std::vector<gchar*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** envp = g_get_environ();
  gchar** vars = g_strsplit(env, " ", -1);
  for (gchar** v = vars; *v; ++v) {
    if (gchar* eq = std::strchr(*v, '=')) {
      *eq = '\0';
      envp = g_environ_setenv(envp, *v, eq + 1, TRUE);
    }
  }
  g_strfreev(vars);
  gchar* err_text = nullptr;
  gint status = -1;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err_text,
                                &status, &error);
  g_strfreev(envp);
  if (!ran) {
    ADD_FAILURE() << args[0] << ": " << error->message;
    g_error_free(error);
    return -1;
  }
  if (err) *err = err_text;
  g_free(err_text);
  return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

// gdk-pixbuf-thumbnailer, in the environment that a sanitized module needs
// (KVZ_THUMBNAILER_ENV, empty otherwise).
int thumbnail(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::vector<std::string> argv{"gdk-pixbuf-thumbnailer"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, err, KVZ_THUMBNAILER_ENV);
}

Pixbuf load(const fs::path& path) {
  GError* error = nullptr;
  Pixbuf pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
  Error owned(error);
  EXPECT_TRUE(pixbuf) << path << ": " << (error ? error->message : "");
  return pixbuf;
}

// Same size, channels and bytes row by row (rowstrides may differ).
void expect_same_pixels(GdkPixbuf* actual, GdkPixbuf* expected) {
  ASSERT_TRUE(actual && expected);
  ASSERT_EQ(gdk_pixbuf_get_width(actual), gdk_pixbuf_get_width(expected));
  ASSERT_EQ(gdk_pixbuf_get_height(actual), gdk_pixbuf_get_height(expected));
  ASSERT_EQ(gdk_pixbuf_get_has_alpha(actual), gdk_pixbuf_get_has_alpha(expected));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(actual), gdk_pixbuf_get_n_channels(expected));
  const int row = gdk_pixbuf_get_width(actual) * gdk_pixbuf_get_n_channels(actual);
  for (int y = 0; y < gdk_pixbuf_get_height(actual); ++y) {
    const guchar* a = gdk_pixbuf_read_pixels(actual) + y * gdk_pixbuf_get_rowstride(actual);
    const guchar* e = gdk_pixbuf_read_pixels(expected) + y * gdk_pixbuf_get_rowstride(expected);
    ASSERT_EQ(std::vector<guchar>(a, a + row), std::vector<guchar>(e, e + row)) << "row " << y;
  }
}

class PixbufLoader : public testing::Test {
 protected:
  // An RGBA picture of odd width (so that pixbuf rows are padded), its KV
  // file of every colour type as the tool encodes it, and the sample.
  static void SetUpTestSuite() {
    g_setenv("GDK_PIXBUF_MODULE_FILE", KVZ_LOADERS_CACHE, TRUE);
    const char* data_dirs = g_getenv("XDG_DATA_DIRS");
    g_setenv("XDG_DATA_DIRS", (std::string(KVZ_MIME_DATA) + ":" + (data_dirs ? data_dirs : "/usr/share")).c_str(),
             TRUE);
    dir_ = fs::temp_directory_path() / ("kvz-pixbuf-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    Pixbuf picture(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 37, 23));
    guchar* pixels = gdk_pixbuf_get_pixels(picture.get());
    for (int y = 0; y < 23; ++y) {
      for (int x = 0; x < 37; ++x) {
        guchar* p = pixels + y * gdk_pixbuf_get_rowstride(picture.get()) + x * 4;
        p[0] = static_cast<guchar>(x * 7);
        p[1] = static_cast<guchar>(y * 11);
        p[2] = static_cast<guchar>(x * y);
        p[3] = static_cast<guchar>(255 - x * 3 - y);
      }
    }
    ASSERT_TRUE(gdk_pixbuf_save(picture.get(), (dir_ / "picture.png").c_str(), "png", nullptr, nullptr));
    for (int type = 0; type <= 7; ++type) {
      const std::string kv = (dir_ / ("type" + std::to_string(type) + ".kv")).string();
      ASSERT_EQ(run({KVZ_TOOL, "encode", "--type", std::to_string(type), (dir_ / "picture.png").string(), "-o", kv}),
                0);
    }
    fs::copy_file(KVZ_SAMPLE, dir_ / "sample.kv");
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The tool's PNG of a KV file (written anew on each call).
  static Pixbuf tool_png(const fs::path& kv) {
    const fs::path png = fs::path(kv).replace_extension(".tool.png");
    EXPECT_EQ(run({KVZ_TOOL, "decode", "--force", kv.string(), "-o", png.string()}), 0);
    return load(png);
  }

  static std::vector<fs::path> kv_files() {
    std::vector<fs::path> files{dir_ / "sample.kv"};
    for (int type = 0; type <= 7; ++type) files.push_back(dir_ / ("type" + std::to_string(type) + ".kv"));
    return files;
  }

  static inline fs::path dir_;
};

TEST_F(PixbufLoader, NewFromFileGivesTheToolsPixels) {
  for (const fs::path& kv : kv_files()) {
    SCOPED_TRACE(kv.filename().string());
    const Pixbuf pixbuf = load(kv);
    expect_same_pixels(pixbuf.get(), tool_png(kv).get());
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(kv.c_str(), nullptr, nullptr);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "kv");
    g_free(name);
  }
}

// Viewers feed a loader as bytes arrive; the format is found by the magic
// alone, without a file name.
TEST_F(PixbufLoader, LoaderFedInPiecesFindsTheFormatByMagic) {
  const fs::path kv = dir_ / "type3.kv";
  const std::vector<std::uint8_t> bytes = read_file(kv);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  for (std::size_t at = 0; at < bytes.size() && !error; at += 7) {
    gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min<std::size_t>(7, bytes.size() - at), &error);
  }
  if (!error) gdk_pixbuf_loader_close(loader, &error);
  Error owned(error);
  ASSERT_FALSE(error) << error->message;
  gchar* name = gdk_pixbuf_format_get_name(gdk_pixbuf_loader_get_format(loader));
  EXPECT_STREQ(name, "kv");
  g_free(name);
  expect_same_pixels(gdk_pixbuf_loader_get_pixbuf(loader), tool_png(kv).get());
  g_object_unref(loader);
}

TEST_F(PixbufLoader, LoadAtSizeScales) {
  GError* error = nullptr;
  const Pixbuf pixbuf(gdk_pixbuf_new_from_file_at_size((dir_ / "sample.kv").c_str(), 32, 32, &error));
  Error owned(error);
  ASSERT_TRUE(pixbuf) << error->message;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), 24);
}

// gdk-pixbuf-thumbnailer is what file managers run (kv.thumbnailer). It fits
// the image to the size asked for: at the image's own size the pixels stay.
TEST_F(PixbufLoader, ThumbnailerWritesTheToolsPixels) {
  const struct {
    const char* file;
    int size, width, height;
  } cases[] = {
      {"sample.kv", 64, 64, 48}, {"type4.kv", 37, 37, 23}, {"type1.kv", 37, 37, 23}, {"sample.kv", 16, 16, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.size));
    const fs::path kv = dir_ / c.file;
    const fs::path thumbnail_png = dir_ / "thumbnail.png";
    ASSERT_EQ(thumbnail({"-s", std::to_string(c.size), kv.string(), thumbnail_png.string()}), 0);
    const Pixbuf pixbuf = load(thumbnail_png);
    ASSERT_TRUE(pixbuf);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), c.height);
    if (c.width == gdk_pixbuf_get_width(tool_png(kv).get())) expect_same_pixels(pixbuf.get(), tool_png(kv).get());
  }
}

// A hostile stream of bytes is refused as soon as what the loader buffers
// passes the memory limit, with the library's message, and the loader's
// memory stays within the limit: a valid header, then zeros in pieces of
// 1 MiB past 1 GiB.
TEST_F(PixbufLoader, LoaderRefusesAPieceThatPassesTheMemoryLimit) {
  const std::uint64_t limit = kvz::Limits{}.max_memory_bytes;
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> piece = read_file(dir_ / "sample.kv");
  const std::vector<std::uint8_t> head(piece.begin(), piece.begin() + kvz::kMaxHeaderBytes);
  piece.resize(kPiece);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t peak_before = std::uint64_t(usage.ru_maxrss) * 1024;

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  std::uint64_t fed = 0;
  while (fed <= limit + kPiece && gdk_pixbuf_loader_write(loader, piece.data(), piece.size(), &error)) {
    fed += piece.size();
    std::fill(piece.begin(), piece.end(), std::uint8_t{0});
  }
  Error owned(error);
  ASSERT_TRUE(error) << "fed " << fed << " bytes";
  EXPECT_EQ(fed, limit);  // the piece that passed the limit was refused
  kvz::Header header;
  const kvz::Status status = kvz::probe_header(head, fed + kPiece, header);
  ASSERT_EQ(status.code(), kvz::Error::limit_exceeded);
  EXPECT_TRUE(g_str_has_suffix(error->message, status.message().c_str())) << error->message;
  g_object_unref(loader);

  getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t growth = std::uint64_t(usage.ru_maxrss) * 1024 - peak_before;
  // ASan keeps a shadow of an eighth beside the memory it hands out.
  EXPECT_LT(growth, limit + limit / 4) << "the process grew by " << growth << " bytes";
}

// A refused file is a GError carrying the library's own message.
TEST_F(PixbufLoader, CorruptFileGivesTheLibrarysMessage) {
  std::vector<std::uint8_t> sample = read_file(dir_ / "sample.kv");
  std::vector<std::uint8_t> colour_type = sample;
  colour_type[3] = 9;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"truncated", {sample.begin(), sample.begin() + 200}},
      {"colour type 9", colour_type},
      {"header only", {sample.begin(), sample.begin() + 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "corrupt.kv";
    write_file(path, c.bytes);
    kvz::Image image;
    const kvz::Status status = kvz::decode(c.bytes, image);
    ASSERT_FALSE(status);

    GError* error = nullptr;
    const Pixbuf pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
    Error owned(error);
    EXPECT_FALSE(pixbuf);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);
    EXPECT_EQ(error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
    EXPECT_TRUE(g_str_has_suffix(error->message, (": " + status.message()).c_str())) << error->message;

    std::string err;
    EXPECT_NE(thumbnail({"-s", "128", path.string(), (dir_ / "corrupt.png").string()}, &err), 0);
    EXPECT_NE(err.find(status.message()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir_ / "corrupt.png"));
  }
}

}  // namespace
