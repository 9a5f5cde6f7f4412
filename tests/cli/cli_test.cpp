// SPDX-License-Identifier: MIT
// The kvz tool as a user runs it: the built binary on small containers, its
// outputs read back byte for byte. KVZ_TOOL_WRAPPER, when set, goes before
// every command (valgrind, for the memcheck run).
#include <gtest/gtest.h>
#include <pty.h>
#include <spng.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "host_support.h"
#include "kvz/encode.h"
#include "kvz/version.h"
#include "legacy_support.h"

namespace {

namespace fs = std::filesystem;
using kvz_test::append;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::header;

// What finish() gathers from one run. A normal exit gives its status and signal 0; a death by
// signal gives status -1 and the signal's number, so a test can tell the two apart.
struct Result {
  int status;  // the exit status; -1 for a signal
  int signal;  // the signal that ended it, or 0
  std::string out;
  std::string err;
  long peak_kib;  // the most memory it held at once
};

// read_png() sets type, width and height only after both decodes have succeeded. On a failure type
// stays -1 and the sides 0, though pixels may already be filled, so look at type first.
struct Png {
  int type;  // the PNG's colour type; -1 for no readable 8-bit PNG
  std::uint32_t width, height;
  Bytes pixels;  // as the PNG stores them (palette indices for type 3)
  Bytes rgba;    // the same pixels as 8-bit RGBA
};

// A file that cannot be opened reads as empty bytes, not as an error. A missing output therefore
// shows up as a mismatch with the expected bytes.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Decodes the PNG twice, once in its own layout and once as RGBA, so that a test can check both
// the stored form and the colours it stands for. A bit depth other than 8 counts as unreadable.
Png read_png(const Bytes& file) {
  // Each call makes a context of its own, because a context goes through its image data only once.
  // The spng calls return 0 for success, so a nonzero result means failure. SPNG_DECODE_TRNS makes
  // a tRNS chunk count towards the alpha of the RGBA form.
  const auto decode = [&](int format, Bytes& out) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), file.data(), file.size());
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx.get(), format, &size)) return false;
    out.resize(size);
    return spng_decode_image(ctx.get(), out.data(), size, format, SPNG_DECODE_TRNS) == 0;
  };
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), file.data(), file.size());
  spng_ihdr ihdr{};
  Png png{-1, 0, 0, {}, {}};
  // The order counts: the header is read and the depth checked before either decode, and the first
  // failure stops the chain.
  if (spng_get_ihdr(ctx.get(), &ihdr) || ihdr.bit_depth != 8 || !decode(SPNG_FMT_PNG, png.pixels) ||
      !decode(SPNG_FMT_RGBA8, png.rgba)) {
    return png;
  }
  png.type = ihdr.color_type;
  png.width = ihdr.width;
  png.height = ihdr.height;
  return png;
}

// An 8- or 16-bit RGBA PNG of these samples (big-endian for 16 bits), with a
// gAMA chunk when asked.
Bytes make_png(std::uint32_t w, std::uint32_t h, int depth, Bytes samples, bool gamma = false) {
  // The samples must fill the image exactly: w x h x 4 channels x depth / 8 bytes. A 2 x 2 image
  // takes 16 bytes at depth 8 and 32 bytes at depth 16.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w, ihdr.height = h, ihdr.bit_depth = static_cast<std::uint8_t>(depth);
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (gamma) spng_set_gama(ctx.get(), 0.45455);
  // SPNG_FMT_PNG takes the samples as the file stores them, without conversion. Finalizing writes
  // the end of the file, without which the buffer would hold no complete PNG.
  spng_encode_image(ctx.get(), samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t size = 0;
  int error = 0;
  // spng_get_png_buffer hands the buffer over to the caller, who has to release it with free();
  // the context no longer owns it.
  std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(ctx.get(), &size, &error), std::free);
  const auto* bytes = static_cast<const std::uint8_t*>(png.get());
  return Bytes(bytes, bytes + size);
}

// A shell command's start that runs `program` (through KVZ_TOOL_WRAPPER, when set).
std::string wrapped(const char* program) {
  const char* wrapper = std::getenv("KVZ_TOOL_WRAPPER");
  return (wrapper ? std::string(wrapper) + " " : "") + "'" + program + "'";
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 16- or 12-byte legacy header with selector 3 (a first-stage stream), then the stream.
Bytes legacy_buffer(std::size_t header_size, std::uint16_t w, std::uint16_t h, const Bytes& pixels) {
  // Width and height are little-endian at bytes 6 to 9 in both header sizes, so a width of 3 is
  // stored as 03 00. The bytes not set here stay 0.
  Bytes head(header_size, 0);
  head[5] = 3;
  head[6] = static_cast<std::uint8_t>(w), head[7] = static_cast<std::uint8_t>(w >> 8);
  head[8] = static_cast<std::uint8_t>(h), head[9] = static_cast<std::uint8_t>(h >> 8);
  return cat({head, kvz_test::literal_first_stage(pixels)});
}

// Coded (48 bytes is above the small-frame size), 4 x 3 of colour type 5.
const Bytes kCodedPixels = kvz_test::pattern(48);
// The constants here are built in the order they stand in: kCoded needs kCodedPixels, and kCorrupt
// copies kCoded. Moving one above what it uses would make it read an object that is not built yet.
const Bytes kCoded = kvz_test::encode(5, 4, 3, kCodedPixels);
// Only the first two bytes differ from kCoded, so the refusal comes from the magic alone. The
// tests expect these bytes back in the message as "magic 56 4B".
const Bytes kCorrupt = [] {
  Bytes b = kCoded;
  b[0] = 0x56, b[1] = 0x4B;
  return b;
}();
// 16-bit colours F800, 07E0 and 8410: red, green and a grey with every
// channel's top bit set.
const Bytes kColour16 = {0x00, 0xF8, 0xE0, 0x07, 0x10, 0x84};

class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // The test's name and the process id keep test processes that run side by side out of each
    // other's folders. The path goes between single quotes in start(), so it must not hold one
    // itself.
    dir_ = fs::temp_directory_path() / ("kvz_cli_" + std::string(test->name()) + "_" + std::to_string(getpid()));
    // Process ids are used again in time, so a folder left by a run that ended early could
    // otherwise lend its files to this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const Bytes& bytes) const {
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }

  static std::string tool() { return wrapped(KVZ_TOOL) + " "; }

  // Starts `kvz ARGS` in the test's folder; `redirect` may feed stdin.
  // `setup` runs in the shell first: "ulimit -f 64 &&", "cat in.kv |".
  pid_t start(const std::string& args, const std::string& redirect = "", const std::string& setup = "") const {
    const std::string command =
        "cd '" + dir_.string() + "' && " + setup + " exec " + tool() + args + " " + redirect + " >.stdout 2>.stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // Has to be called once for each start(): it reaps the child, and it reads the output files only
  // after the child has ended, when they are complete. It then removes them, so they do not turn
  // up in the folder later.
  Result finish(pid_t pid) const {
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child alone. getrusage for all children would give the
    // largest peak of any run so far, and one big run would spoil the checks after it.
    wait4(pid, &status, 0, &usage);
    const Bytes out = read_file(dir_ / ".stdout"), err = read_file(dir_ / ".stderr");
    fs::remove(dir_ / ".stdout");
    fs::remove(dir_ / ".stderr");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
            std::string(out.begin(), out.end()), std::string(err.begin(), err.end()), usage.ru_maxrss};
  }

  Result kvz(const std::string& args, const std::string& redirect = "") const { return finish(start(args, redirect)); }

  // The memory that a run holds beyond what printing the version takes,
  // which differs by build and wrapper. A child's peak counts what the test
  // process held when it forked, so the idle run is made once the test has
  // made its inputs.
  long peak_above_idle_kib(const Result& run) const {
    // -1 means not measured yet. The first call makes the idle run and the later ones reuse it;
    // the field is mutable because the helpers are const. The fixture object is new for each test,
    // so the value never passes from one test to another.
    if (idle_kib_ < 0) idle_kib_ = kvz("--version").peak_kib;
    return run.peak_kib - idle_kib_;
  }

  // The names in `folder` that the tool's temporary files have.
  static std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test that does not scan the rest of the name.
      if (name.rfind(".kvz-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  // Runs `kvz ARGS` as typed into a shell on a terminal (a pseudo-terminal):
  // its stdin, stdout and stderr are the terminal unless ARGS redirect them,
  // and `out` is what the terminal shows. `setup` runs in the shell first
  // ("sleep 1 |"). Once the terminal shows `interrupt`, Ctrl-C is typed.
  Result on_terminal(const std::string& args, const std::string& setup = "", const std::string& interrupt = "") const {
    const std::string command = "cd '" + dir_.string() + "' || exit 127; " + setup + " " + tool() + args;
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string shown;
    bool typed = false;
    for (char piece[4096];;) {
      const ssize_t got = read(terminal, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // EIO once nothing holds the terminal open
      shown.append(piece, static_cast<std::size_t>(got));
      if (!interrupt.empty() && !typed && shown.find(interrupt) != std::string::npos) {
        constexpr char kCtrlC = 3;
        typed = write(terminal, &kCtrlC, 1) == 1;
      }
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, shown, "", 0};
  }

  fs::path dir_;
  mutable long idle_kib_ = -1;
};

TEST_F(CliTest, InfoPrintsOneLineOrOneJsonObjectPerFileAndGoesPastABadOne) {
  file("coded.kv", kCoded);
  file("bad.kv", kCorrupt);
  // Colour type 3, animated (24-byte header, frame count 0), raw flag, both plane modes 2.
  file("flags.kv", cat({header(3, 2, 2, 0xA0, 0x60), Bytes(12, 7)}));

  const Result lines = kvz("info coded.kv bad.kv flags.kv");
  EXPECT_EQ(lines.status, 1);
  EXPECT_EQ(lines.out,
            "coded.kv: 4x3, colour type 5 (32 bits per pixel), header 16 bytes, plane mode 1, raw no, animated no, "
            "48 decoded bytes\n"
            "flags.kv: 2x2, colour type 3 (24 bits per pixel), header 24 bytes, plane modes 2/2 (colour/alpha), "
            "raw yes, animated yes (0 frames), 12 decoded bytes\n");
  EXPECT_EQ(lines.err, "kvz: bad.kv: not a KV container (magic 56 4B)\n");

  // One file: one object. Several: one array, the failure an object of its own.
  const Result one = kvz("info --json flags.kv");
  ASSERT_EQ(one.status, 0) << one.err;
  const nlohmann::json flags = nlohmann::json::parse(one.out);
  // What the header means first, in order; the record's own fields under "record".
  EXPECT_EQ(one.out,
            R"j({"file":"flags.kv","ok":true,"width":2,"height":2,"colour_type":3,"bits_per_pixel":24,)j"
            R"j("has_alpha":true,"header_size":24,"animated":true,"frame_count":0,"raw":true,)j"
            R"j("plane_modes":{"colour":2,"alpha":2},"alpha_plane_offset":0,"decoded_size":12,"record":{)j"
            R"j("width":2,"height":2,"bits_per_pixel":24,"has_alpha":true,"colour_type":3,"header_size":24,)j"
            R"j("alpha_plane_offset":0,"is_animated":true,"is_raw":true,"byte4_bit6":false,"animation_bit":true,)j"
            R"j("byte4_bits0to4":0,"frame_count":0,"anim_word18":0,"anim_word20":0,"anim_byte22":0,)j"
            R"j("byte5_bits0to2":0,"version":{"version_header_size":16,"version":7,"is_multi_frame":false,)j"
            R"j("reserved4":0,"reserved5":0,"byte5_bit7":false,"byte4_bits0to4":0,"reserved8":0,"reserved9":2},)j"
            R"j("colour_plane_mode":2,"alpha_plane_mode":2}})j"
            "\n");
  EXPECT_EQ(nlohmann::json::parse(kvz("info --json coded.kv").out)["alpha_plane_offset"], nullptr);

  const Result many = kvz("info --json coded.kv bad.kv");
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(many.err, "");
  const nlohmann::json array = nlohmann::json::parse(many.out);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0]["plane_modes"]["alpha"], nullptr);
  EXPECT_EQ(array[1].dump(), R"j({"error":{"code":"bad_magic","message":"not a KV container (magic 56 4B)",)j"
                             R"j("offset":0,"stage":"container"},"file":"bad.kv","ok":false})j");

  const Result json_lines = kvz("info --json-lines coded.kv bad.kv");
  std::istringstream objects(json_lines.out);
  std::string line;
  for (const char* name : {"coded.kv", "bad.kv"}) {
    ASSERT_TRUE(std::getline(objects, line));
    EXPECT_EQ(nlohmann::json::parse(line)["file"], name);
  }
  EXPECT_FALSE(std::getline(objects, line));
}

TEST_F(CliTest, CheckAndCompareOutcomes) {
  file("coded.kv", kCoded);
  file("short.kv", Bytes(kCoded.begin(), kCoded.end() - 5));
  file("bad.kv", kCorrupt);
  file("folder/a.kv", kCoded);
  file("small.kv", cat({kvz_test::encode(5, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}), {0, 0, 0}}));
  // The coded frame as a PNG, and the same with one channel of pixel (2, 1) off by 9.
  ASSERT_EQ(kvz("decode coded.kv -o same.png").status, 0);
  Bytes rgba = read_png(read_file(dir_ / "same.png")).rgba;
  rgba[4 * (4 + 2) + 1] += 9;
  file("off.png", make_png(4, 3, 8, rgba));
  file("wide.kv", kvz_test::encode(5, 3, 4, kCodedPixels));
  struct Case {
    const char* args;
    int status;
    const char* out;  // stdout, exactly
  };
  const Case cases[] = {
      {"check coded.kv", 0, "coded.kv: OK, 4x3, colour type 5, 48 decoded bytes\n"},
      {"check folder", 0, "folder/a.kv: OK, 4x3, colour type 5, 48 decoded bytes\n"},
      {"check coded.kv short.kv", 1,
       "coded.kv: OK, 4x3, colour type 5, 48 decoded bytes\n"
       "short.kv: FAILED, missing_literal in the first stage at byte 87: corrupt plane: literal stream ends "
       "before a literal word (byte 87)\n"},
      {"check --json bad.kv", 1,
       R"j({"file":"bad.kv","ok":false,"error":{"code":"bad_magic","stage":"container",)j"
       R"j("message":"not a KV container (magic 56 4B)","offset":0}})j"
       "\n"},
      {"check --json-lines coded.kv", 0,
       R"j({"file":"coded.kv","ok":true,"width":4,"height":3,"colour_type":5,"decoded_size":48,"trailing_bytes":0})j"
       "\n"},
      {"check small.kv", 0,
       "small.kv: OK, 2x1, colour type 5, 8 decoded bytes; note: 3 bytes after the frame, from byte 24\n"},
      {"check --legacy 16 coded.kv", 1, nullptr},
      {"compare coded.kv same.png", 0, "equal: 4x3 pixels\n"},
      {"compare same.png coded.kv", 0, "equal: 4x3 pixels\n"},
      {"compare coded.kv off.png -o diff.png", 1, nullptr},
      {"compare coded.kv wide.kv", 1, "different: 4x3 and 3x4 pixels\n"},
      {"compare coded.kv missing.png", 2, ""},
      {"compare coded.kv bad.kv", 2, ""},
      {"compare coded.kv same.png -o diff.kv", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result run = kvz(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out != nullptr) {
      EXPECT_EQ(run.out, c.out);
    }
  }
  const Result off = kvz("compare -f coded.kv off.png -o diff.png");
  const Bytes a = read_png(read_file(dir_ / "same.png")).rgba;
  const std::string expected =
      // PSNR: 10 log10(255^2 x 48 channels / 9^2).
      "different: 1 of 12 pixels, largest channel difference 9, PSNR 45.86 dB, first at x 2, y 1: RGBA " +
      std::to_string(a[24]) + " " + std::to_string(a[25]) + " " + std::to_string(a[26]) + " " + std::to_string(a[27]) +
      " and " + std::to_string(a[24]) + " " + std::to_string(rgba[25]) + " " + std::to_string(a[26]) + " " +
      std::to_string(a[27]) + "\n";
  EXPECT_EQ(off.out, expected);
  // The difference image: red where the pixels differ, grey elsewhere.
  const Png diff = read_png(read_file(dir_ / "diff.png"));
  ASSERT_EQ(diff.rgba.size(), 48u);
  for (std::size_t p = 0; p < 12; ++p) {
    const std::uint8_t* px = &diff.rgba[4 * p];
    if (p == 6) {
      EXPECT_EQ(Bytes(px, px + 4), (Bytes{255, 0, 0, 255}));
    } else {
      EXPECT_TRUE(px[0] == px[1] && px[1] == px[2] && px[0] >= 128) << p;
    }
  }
  EXPECT_EQ(kvz("check --legacy 16 coded.kv").out.rfind("coded.kv: FAILED, ", 0), 0u);
}

// --fuzz N counts channels that differ by at most N as equal; the figures,
// in text and in JSON, are those of the pixels as they are.
TEST_F(CliTest, CompareWithinAFuzz) {
  file("coded.kv", kCoded);
  ASSERT_EQ(kvz("decode coded.kv -o same.png").status, 0);
  Bytes rgba = read_png(read_file(dir_ / "same.png")).rgba;
  rgba[4 * 6 + 1] += 9;  // pixel (2, 1), green
  rgba[4 * 7 + 2] += 3;  // pixel (3, 1), blue
  file("off.png", make_png(4, 3, 8, rgba));
  struct FuzzCase {
    const char* args;
    int status;
    const char* start;  // of stdout
  };
  for (const FuzzCase& c : {FuzzCase{"", 1, "different: 2 of 12 pixels, largest channel difference 9, PSNR 45.40 dB"},
                            FuzzCase{"--fuzz 3", 1, "different: 1 of 12 pixels by more than fuzz 3, largest"},
                            FuzzCase{"--fuzz 9", 0, "equal: 4x3 pixels within fuzz 9, largest channel difference 9"},
                            FuzzCase{"-q --fuzz 8", 1, ""}, FuzzCase{"-q", 1, ""}, FuzzCase{"--fuzz 256", 2, ""}}) {
    SCOPED_TRACE(c.args);
    const Result run = kvz(std::string("compare coded.kv off.png ") + c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out.rfind(c.start, 0), 0u) << run.out;
    if (*c.start == '\0') {
      EXPECT_EQ(run.out, "");
    }
  }
  const Result json = kvz("compare --json --fuzz 3 coded.kv off.png");
  EXPECT_EQ(json.status, 1);
  const nlohmann::json outcome = nlohmann::json::parse(json.out);
  EXPECT_EQ(outcome["file"], "coded.kv");
  EXPECT_EQ(outcome["ok"], true);
  EXPECT_EQ(outcome["other"], "off.png");
  EXPECT_EQ(outcome["equal"], false);
  EXPECT_EQ(outcome["differing_pixels"], 1);
  EXPECT_EQ(outcome["largest_difference"], 9);
  EXPECT_NEAR(outcome["psnr"].get<double>(), 10 * std::log10(255.0 * 255 * 48 / (81 + 9)), 1e-3);
  EXPECT_EQ(outcome["first"]["x"], 2);
  EXPECT_EQ(outcome["channels"]["blue"]["largest_difference"], 3);
  EXPECT_EQ(outcome["channels"]["blue"]["differing_pixels"], 0);
  EXPECT_EQ(outcome["channels"]["red"]["psnr"], nullptr);  // none differ: infinite
  const nlohmann::json unreadable = nlohmann::json::parse(kvz("compare --json coded.kv missing.png").out);
  EXPECT_EQ(unreadable["file"], "missing.png");
  EXPECT_EQ(unreadable["ok"], false);
  EXPECT_EQ(unreadable["error"]["code"], "unreadable");
}

// Two folders: each image of the first against the one of its name in the
// second, one line per pair in order, on several jobs.
TEST_F(CliTest, CompareTwoFolders) {
  file("kv/a.kv", kCoded);
  file("kv/b.kv", kCoded);
  file("kv/d.kv", kCoded);
  file("kv/sub/c.kv", kCoded);
  ASSERT_EQ(kvz("decode -r kv -o png").status, 0);
  Bytes rgba = read_png(read_file(dir_ / "png/b.png")).rgba;
  rgba[0] ^= 1;
  file("png/b.png", make_png(4, 3, 8, rgba));
  fs::remove(dir_ / "png/d.png");
  const Result run = kvz("compare -r -j 3 kv png");
  EXPECT_EQ(run.status, 1) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  for (const char* start :
       {"kv/a.kv and png/a.png: equal: 4x3 pixels", "kv/b.kv and png/b.png: different: 1 of 12",
        "kv/d.kv: different: no image of its name in png", "kv/sub/c.kv and png/sub/c.png: equal"}) {
    ASSERT_TRUE(std::getline(lines, line)) << run.out;
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
  }
  EXPECT_FALSE(std::getline(lines, line));
  const nlohmann::json pairs = nlohmann::json::parse(kvz("compare --json kv png").out);
  ASSERT_EQ(pairs.size(), 3u);  // not the subfolder's without -r
  EXPECT_EQ(pairs[1]["equal"], false);
  EXPECT_EQ(pairs[2]["other"], nullptr);
  fs::remove(dir_ / "kv/b.kv");
  fs::remove(dir_ / "kv/d.kv");
  EXPECT_EQ(kvz("compare -r kv png").status, 0);
  file("kv/bad.kv", kCorrupt);
  fs::copy_file(dir_ / "png/a.png", dir_ / "png/bad.png");
  const Result bad = kvz("compare kv png -q");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "kvz: kv/bad.kv: not a KV container (magic 56 4B)\n");
  EXPECT_EQ(kvz("compare kv png/a.png").status, 2);
}

// -q, -v, --json and -j mean the same on every command; -V and a lone -v
// print the version.
TEST_F(CliTest, EveryCommandTakesTheSharedOptions) {
  file("kv/a.kv", kCoded);
  file("kv/b.kv", kCorrupt);
  file("kv/c.kv", kCoded);
  ASSERT_EQ(kvz("decode kv/a.kv -o a.png").status, 0);
  struct Case {
    const char* args;
    int status;
    const char* out;  // stdout, exactly, or nullptr
    const char* err;  // a part of stderr, or "" for none at all
  };
  const std::string version = "kvz " KVZ_VERSION_STRING "\nblock kernel: " + kvz_test::implied_block_kernel() + "\n";
  const Case cases[] = {
      {"-v", 0, version.c_str(), ""},
      {"-V", 0, version.c_str(), ""},
      {"", 2, "", "kvz: a command is required: info, check, decode, encode, explain or compare"},
      {"check -j 4 -q kv", 1,
       "kv/b.kv: FAILED, bad_magic in the container at byte 0: not a KV container (magic 56 4B)\n", ""},
      {"info -q kv", 1, "", "kvz: kv/b.kv: not a KV container"},
      {"info -v -j 2 kv/a.kv", 0, nullptr, "kvz: 1 files, 1 read, 0 failed, "},
      {"-v check kv/a.kv", 0, nullptr, "kvz: 1 files, 1 OK, 0 failed, "},
      {"compare -q kv/a.kv a.png", 0, "", ""},
      {"compare -v kv/a.kv a.png", 0, nullptr, ""},
      {"decode -v -j 1 kv/a.kv -o v.png", 0, "", "kvz: kv/a.kv: wrote v.png, "},
      {"encode -q -v a.png", 2, "", "kvz: "},
      {"decode --json kv/a.kv -o -", 2, "", "kvz: --json and --json-lines print on stdout"},
      {"explain -q kv/a.kv", 0, "", ""},
      {"explain -q kv/b.kv", 1, "", "kvz: kv/b.kv: not a KV container"},
      {"-v explain kv/a.kv", 0, nullptr, "kvz: 1 files, 1 explained, 0 failed, "},
      {"explain -v kv/a.kv --heatmap heat.png", 0, nullptr, "kvz: kv/a.kv: wrote heat.png, "},
      {"explain -q -v kv/a.kv", 2, "", "kvz: --quiet excludes --verbose"},
      {"explain -j 2 kv/a.kv", 2, "", " not expected: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result run = kvz(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out != nullptr) {
      EXPECT_EQ(run.out, c.out);
    }
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
  EXPECT_NE(kvz("compare -v kv/a.kv a.png").out.find("\n  alpha: 0 pixels differ"), std::string::npos);
  // explain's one object on one line, a refusal or an unreadable file in it
  // alone, as the other commands give them.
  for (const auto& [args, code] :
       {std::pair{"explain --json-lines kv/a.kv", ""}, std::pair{"explain --json-lines kv/b.kv", "bad_magic"},
        std::pair{"explain --json kv/none.kv", "unreadable"}}) {
    SCOPED_TRACE(args);
    const Result run = kvz(args);
    EXPECT_EQ(run.status, *code == '\0' ? 0 : 1);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    const nlohmann::json object = nlohmann::json::parse(run.out);
    EXPECT_EQ(object.at("ok"), *code == '\0');
    if (*code != '\0') {
      EXPECT_EQ(object.at("error").at("code"), code);
    }
  }

  // Decode and encode in JSON: one object per input, in order, as info and check give them.
  const Result decoded = kvz("decode --json kv -o png -j 3");
  EXPECT_EQ(decoded.status, 1);
  EXPECT_EQ(decoded.err, "");
  const nlohmann::ordered_json outcomes = nlohmann::ordered_json::parse(decoded.out);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].dump(), R"j({"file":"kv/a.kv","ok":true,"output":"png/a.png","skipped":false,)j"
                                R"j("bytes_written":)j" +
                                    std::to_string(fs::file_size(dir_ / "png/a.png")) + R"j(,"warnings":[]})j");
  EXPECT_EQ(outcomes[1]["ok"], false);
  EXPECT_EQ(outcomes[1]["error"]["code"], "bad_magic");
  EXPECT_EQ(outcomes[2]["file"], "kv/c.kv");
  const Result lines = kvz("encode --json-lines --skip-existing png/a.png -o a.kv");
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(nlohmann::json::parse(lines.out)["output"], "a.kv");
}

// With --skip-existing an output that exists is left as it is and counted as
// skipped, and the run succeeds: a batch run again over its own outputs.
TEST_F(CliTest, SkipExistingLeavesOutputsAndSucceeds) {
  file("in/a.kv", kCoded);
  file("in/b.kv", kCoded);
  ASSERT_EQ(kvz("decode in -o out").status, 0);
  const Bytes old = {'o', 'l', 'd'};
  file("out/a.png", old);
  file("in/c.kv", kCoded);
  const Result again = kvz("decode in -o out --skip-existing");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("kvz: out/a.png: exists, skipped\n"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("kvz: 3 files, 1 decoded, 0 failed, 2 skipped, "), std::string::npos) << again.err;
  EXPECT_EQ(read_file(dir_ / "out/a.png"), old);
  EXPECT_EQ(read_png(read_file(dir_ / "out/c.png")).width, 4u);
  // The other failures still fail the run; -q keeps the skipped outputs told,
  // which JSON tells instead.
  file("in/d.kv", kCorrupt);
  const Result failing = kvz("decode in -o out --skip-existing -q");
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.err,
            "kvz: out/a.png: exists, skipped\nkvz: out/b.png: exists, skipped\nkvz: out/c.png: exists, skipped\n"
            "kvz: in/d.kv: not a KV container (magic 56 4B)\n");
  fs::remove(dir_ / "in/d.kv");
  const Result listed = kvz("decode in -o out --skip-existing -q --json");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(nlohmann::json::parse(listed.out).at(0).at("skipped"), true) << listed.out;
  // encode, and compare's image of the differences, the same.
  ASSERT_EQ(kvz("encode out -o kv").status, 1);  // out/a.png is no PNG
  const Result encoded = kvz("encode out -o kv --skip-existing");
  EXPECT_NE(encoded.err.find(" 2 skipped, "), std::string::npos) << encoded.err;
  const Result encoded_quietly = kvz("encode out/b.png -o kv/b.kv --skip-existing -q");
  EXPECT_EQ(encoded_quietly.status, 0) << encoded_quietly.err;
  EXPECT_EQ(encoded_quietly.err, "kvz: kv/b.kv: exists, skipped\n");
  file("diff.png", old);
  for (const char* quiet : {"", " -q"}) {
    SCOPED_TRACE(quiet);
    const Result compared = kvz(std::string("compare in/b.kv out/b.png -o diff.png --skip-existing") + quiet);
    EXPECT_EQ(compared.status, 0) << compared.err;
    EXPECT_EQ(compared.err, "kvz: diff.png: exists, skipped\n");
    const Result explained = kvz(std::string("explain in/b.kv --heatmap diff.png --skip-existing") + quiet);
    EXPECT_EQ(explained.status, 0) << explained.err;
    EXPECT_EQ(explained.err, "kvz: diff.png: exists, skipped\n");
  }
  const Result compared_json = kvz("compare in/b.kv out/b.png -o diff.png --skip-existing -q --json");
  EXPECT_EQ(compared_json.status, 0) << compared_json.err;
  EXPECT_EQ(compared_json.err, "");
  const nlohmann::json comparison = nlohmann::json::parse(compared_json.out);
  EXPECT_EQ(comparison.at("output"), "diff.png");
  EXPECT_EQ(comparison.at("skipped"), true);
  EXPECT_EQ(read_file(dir_ / "diff.png"), old);
  EXPECT_EQ(kvz("decode in -o out -f --skip-existing").status, 2);
}

// One PNG compression level for one output and a folder of them: the same
// bytes; --png-level chooses another.
TEST_F(CliTest, OnePngLevelAloneAndInAFolder) {
  Bytes rows;  // one row of noise, again and again: level 0 stores it, others find the repeats
  for (int y = 0; y < 48; ++y) append(rows, kvz_test::pattern(64 * 4, 7));
  file("in/a.kv", kvz_test::encode(5, 64, 48, rows));
  ASSERT_EQ(kvz("decode in/a.kv -o alone.png").status, 0);
  ASSERT_EQ(kvz("decode in -o folder").status, 0);
  EXPECT_EQ(read_file(dir_ / "alone.png"), read_file(dir_ / "folder/a.png"));
  ASSERT_EQ(kvz("decode in/a.kv -o level0.png --png-level 0").status, 0);
  ASSERT_EQ(kvz("decode in -o folder0 --png-level 0").status, 0);
  EXPECT_EQ(read_file(dir_ / "level0.png"), read_file(dir_ / "folder0/a.png"));
  EXPECT_GT(fs::file_size(dir_ / "level0.png"), fs::file_size(dir_ / "alone.png"));
  EXPECT_EQ(read_png(read_file(dir_ / "level0.png")).rgba, read_png(read_file(dir_ / "alone.png")).rgba);
}

// Several jobs print what one job prints, in the order of the inputs.
TEST_F(CliTest, JobsKeepTheOrderOfTheInputs) {
  for (int k = 0; k < 12; ++k) {
    file("kv/" + std::to_string(10 + k) + ".kv",
         k % 5 == 2 ? kCorrupt : kvz_test::encode(5, 4, 3 + k, kvz_test::pattern(48 + 16 * k)));
  }
  for (const char* command : {"info", "check", "info --json", "check --json-lines"}) {
    SCOPED_TRACE(command);
    const Result one = kvz(std::string(command) + " -j 1 kv"), many = kvz(std::string(command) + " -j 6 kv");
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
  }
}

// --threads 2 decodes the two planes of colour types 3 and 4 side by side:
// the same outputs and the same refusal as one thread.
TEST_F(CliTest, TwoThreadsDecodeAndCheckAsOne) {
  // Colour type 4 takes 3 bytes a pixel, one of alpha and two of colour, so 9 x 7 pixels need 189
  // bytes.
  const Bytes pixels = kvz_test::pattern(3 * 9 * 7, 5);
  const Bytes two = kvz_test::encode(4, 9, 7, pixels);
  file("two.kv", two);
  file("cut.kv", Bytes(two.begin(), two.end() - 3));
  ASSERT_EQ(kvz("decode two.kv -o two.raw").status, 0);
  EXPECT_EQ(read_file(dir_ / "two.raw"), pixels);
  ASSERT_EQ(kvz("decode --threads 2 two.kv -o two2.raw").status, 0);
  EXPECT_EQ(read_file(dir_ / "two2.raw"), pixels);
  const Result one = kvz("check two.kv cut.kv"), both = kvz("check --threads 2 two.kv cut.kv");
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(both.status, one.status);
  // The whole text is compared, including the stage and the byte offset of the failure. Two
  // threads must therefore name the same error as one, even if both planes are in progress when it
  // is found.
  EXPECT_EQ(both.out, one.out);
  EXPECT_NE(one.out.find("cut.kv: FAILED, "), std::string::npos) << one.out;
  EXPECT_EQ(kvz("check --threads 3 two.kv").status, 2);
}

// One conversion in the table below. The sign of type picks the check: below 0 the output file is
// compared as it is, otherwise it is read as a PNG and both its colour type and its stored pixels
// must match.
struct DecodeCase {
  const char* what;
  Bytes input;
  const char* args;  // after "decode in.kv -o OUT"
  const char* out;   // its extension chooses the format unless args do
  int type;          // the PNG's colour type; -1 for output compared byte for byte
  Bytes expected;    // the output's bytes, or the PNG's pixels as it stores them
};

TEST_F(CliTest, DecodeWritesEachFormatByteForByte) {
  const Bytes bgra = {0x10, 0x20, 0x30, 0x40, 0xFF, 0x00, 0x80, 0x01};
  const Bytes rgba = {0x30, 0x20, 0x10, 0x40, 0x80, 0x00, 0xFF, 0x01};
  const Bytes colour16_rgb = {255, 0, 0, 0, 255, 0, 132, 130, 132};
  const Bytes grey = {0x50, 0x50, 0x50, 0xFF, 0x90, 0x90, 0x90, 0xFF};  // B, G, R, A
  const Bytes grey_alpha = {0x50, 0x50, 0x50, 0x40, 0x90, 0x90, 0x90, 0xFF};
  // 32 x 32 pixels of four colours in no order: a palette image is smaller than RGB.
  const Bytes kFour[] = {{1, 2, 3}, {200, 100, 50}, {9, 9, 250}, {40, 0, 40}};  // B, G, R
  const Bytes choice = kvz_test::pattern(1024, 5);
  Bytes four_colours, indices, four_rgb;
  for (const std::uint8_t c : choice) {
    append(four_colours, kFour[c % 4]);
    append(four_rgb, {kFour[c % 4][2], kFour[c % 4][1], kFour[c % 4][0]});
    indices.push_back(std::array<std::uint8_t, 4>{0, 2, 3, 1}[c % 4]);  // the palette sorted by R, G, B
  }
  const auto pam = [](const char* tuple, int depth, const Bytes& pixels) {
    return cat({text(std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH ") + std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " +
                     tuple + "\nENDHDR\n"),
                pixels});
  };
  constexpr int kRgb = SPNG_COLOR_TYPE_TRUECOLOR, kRgba = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const DecodeCase cases[] = {
      {"coded frame, raw", kCoded, "", "out.raw", -1, kCodedPixels},
      {"raw by --format", kCoded, "--format raw", "out.png", -1, kCodedPixels},
      {".bin is raw", kCoded, "", "out.bin", -1, kCodedPixels},
      {"extensions in any case", kCoded, "", "OUT.RAW", -1, kCodedPixels},
      {"coded frame, PNG", kCoded, "", "out.png", kRgba,
       [] {
         Bytes rgba = kCodedPixels;
         for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
         return rgba;
       }()},
      {"4 bytes: B, G, R, A", kvz_test::encode(6, 2, 1, bgra), "", "out.png", kRgba, rgba},
      {"--pixels rgb", kvz_test::encode(7, 2, 1, bgra), "--pixels rgb", "out.png", kRgba, bgra},
      {"--pixels=rgb", kvz_test::encode(7, 2, 1, bgra), "--pixels=rgb", "out.png", kRgba, bgra},
      {"3 bytes: B, G, R", kvz_test::encode(1, 2, 1, {1, 2, 3, 4, 5, 6}), "", "out.png", kRgb, {3, 2, 1, 6, 5, 4}},
      {"colour type 0: RGB565", kvz_test::encode(0, 3, 1, kColour16), "", "out.png", kRgb, colour16_rgb},
      // Bit 15 unused; 5-bit 30 widens to 247, 1 to 8, 31 to 255.
      {"--pixels rgb555",
       kvz_test::encode(0, 3, 1, kColour16),
       "--pixels rgb555",
       "out.png",
       kRgb,
       {247, 0, 0, 8, 255, 0, 8, 0, 132}},
      {"colour type 3: colour, alpha",
       kvz_test::encode(3, 2, 1, {0x00, 0xF8, 0x80, 0x1F, 0x00, 0xFF}),
       "",
       "out.png",
       kRgba,
       {255, 0, 0, 0x80, 0, 0, 255, 255}},
      {"colour type 4: alpha, colour",
       kvz_test::encode(4, 2, 1, {0x80, 0x00, 0xF8, 0xFF, 0x1F, 0x00}),
       "",
       "out.png",
       kRgba,
       {255, 0, 0, 0x80, 0, 0, 255, 255}},
      {"opaque 4-byte pixels: RGB",
       kvz_test::encode(5, 2, 1, {1, 2, 3, 255, 4, 5, 6, 255}),
       "",
       "out.png",
       kRgb,
       {3, 2, 1, 6, 5, 4}},
      {"grey and opaque: greyscale",
       kvz_test::encode(5, 2, 1, grey),
       "",
       "out.png",
       SPNG_COLOR_TYPE_GRAYSCALE,
       {0x50, 0x90}},
      {"grey with alpha",
       kvz_test::encode(5, 2, 1, grey_alpha),
       "",
       "out.png",
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
       {0x50, 0x40, 0x90, 0xFF}},
      {"few colours, --png-palette", kvz_test::encode(1, 32, 32, four_colours), "--png-palette --png-level 9",
       "out.png", SPNG_COLOR_TYPE_INDEXED, indices},
      {"few colours, no --png-palette", kvz_test::encode(1, 32, 32, four_colours), "", "out.png", kRgb, four_rgb},
      {"PAM with alpha", kvz_test::encode(6, 2, 1, bgra), "", "out.pam", -1, pam("RGB_ALPHA", 4, rgba)},
      {"PAM of grey", kvz_test::encode(5, 2, 1, grey), "", "out.pam", -1, pam("GRAYSCALE", 1, {0x50, 0x90})},
      {"PPM", kvz_test::encode(1, 2, 1, {1, 2, 3, 4, 5, 6}), "", "out.PPM", -1,
       cat({text("P6\n2 1\n255\n"), {3, 2, 1, 6, 5, 4}})},
      {"PGM", kvz_test::encode(5, 2, 1, grey), "", "out.pgm", -1, cat({text("P5\n2 1\n255\n"), {0x50, 0x90}})},
      {"--format pam over the extension", kvz_test::encode(5, 2, 1, grey), "--format pam", "out.png", -1,
       pam("GRAYSCALE", 1, {0x50, 0x90})},
      {"bitmap of 4-byte pixels", kvz_test::encode(5, 2, 1, bgra), "--format bitmap", "out.png", kRgba, rgba},
      // The bitmap holds the 6 decoded bytes packed, then zeros, as the host sees them.
      {"bitmap of 2-byte pixels",
       kvz_test::encode(0, 3, 1, kColour16),
       "--format bitmap",
       "out.png",
       kRgba,
       {0xE0, 0xF8, 0x00, 0x07, 0x00, 0x84, 0x10, 0x00, 0, 0, 0, 0}},
      {"legacy 16, raw", legacy_buffer(16, 2, 1, bgra), "--legacy 16", "out.raw", -1, bgra},
      {"legacy 16, PNG", legacy_buffer(16, 2, 1, bgra), "--legacy 16", "out.png", kRgba, rgba},
      {"legacy 12, raw", legacy_buffer(12, 3, 2, cat({kColour16, kColour16})), "--legacy 12", "out.raw", -1,
       cat({kColour16, kColour16})},
      {"legacy 12, PNG", legacy_buffer(12, 3, 2, cat({kColour16, kColour16})), "--legacy 12", "out.png", kRgb,
       cat({colour16_rgb, colour16_rgb})},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    file("in.kv", c.input);
    fs::remove(dir_ / c.out);
    const Result run = kvz(std::string("decode -f ") + c.args + " in.kv -o " + c.out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Bytes out = read_file(dir_ / c.out);
    if (c.type < 0) {
      EXPECT_EQ(out, c.expected);
    } else {
      const Png png = read_png(out);
      EXPECT_EQ(png.type, c.type);
      EXPECT_EQ(png.pixels, c.expected);
    }
  }
}

TEST_F(CliTest, DecodeReadsStdinAndWritesStdout) {
  file("in.kv", kCoded);
  // The shell opens the container as stdin, and the tool sees only "-". There is no name to take a
  // format from, hence --format. The output may contain zero bytes, which std::string keeps, so it
  // can be compared whole.
  const Result raw = kvz("decode - -o - --format raw", "<in.kv");
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(Bytes(raw.out.begin(), raw.out.end()), kCodedPixels);
  // Without -o, stdin goes to stdout, as a PNG.
  const Result png = kvz("decode -", "<in.kv");
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(read_png(Bytes(png.out.begin(), png.out.end())).width, 4u);
}

// On a terminal: no binary output unless -o - asks for it; a progress bar
// on stderr only once the work has run for half a second, erased when the
// run ends or is interrupted, so that the prompt starts on a clean line;
// none around the error of an output that exists. (On a pipe there is none:
// every other test reads stderr exactly.)
TEST_F(CliTest, OnATerminal) {
  file("in.kv", kCoded);
  file("in/a.kv", kCoded);
  const std::string erase = "\r\033[K";
  const Result refused = on_terminal("decode - < in.kv");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.out.find("kvz: will not write binary data to a terminal; give -o FILE, or -o - to insist"),
            std::string::npos)
      << refused.out;

  // Under valgrind even a small run may take half a second.
  if (std::getenv("KVZ_TOOL_WRAPPER") == nullptr) {
    const Result quick = on_terminal("decode in -o out");
    EXPECT_EQ(quick.status, 0) << quick.out;
    EXPECT_EQ(quick.out.find('['), std::string::npos) << quick.out;
    EXPECT_EQ(quick.out.rfind("kvz: 1 files, 1 decoded, 0 failed, 0 skipped, ", 0), 0u) << quick.out;
  }
  file("exists.png", {'o', 'l', 'd'});
  const Result exists = on_terminal("decode in.kv -o exists.png");
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.out, "kvz: exists.png: exists (use -f to overwrite)\r\n");

  // An input that takes a second to come (beyond valgrind's start): the bar, then a clean line.
  const std::string later = std::string("(sleep ") + (std::getenv("KVZ_TOOL_WRAPPER") ? "4" : "1") + "; cat in.kv";
  const Result slow = on_terminal("decode - -o slow.raw", later + ") |");
  EXPECT_EQ(slow.status, 0) << slow.out;
  EXPECT_EQ(slow.out.rfind("\r[" + std::string(30, ' ') + "] 0/1 files, 0.0/0.0 kB, ", 0), 0u) << slow.out;
  EXPECT_TRUE(slow.out.ends_with(erase)) << slow.out;
  EXPECT_EQ(read_file(dir_ / "slow.raw"), kCodedPixels);
  ASSERT_EQ(mkfifo((dir_ / "slow.kv").c_str(), 0600), 0);
  // One job, so that in/a.kv is done before slow.kv is waited for, whichever job would take the reading turn.
  const Result slow_folder = on_terminal("decode -j 1 -f in slow.kv -o out", later + " >slow.kv) 2>/dev/null &");
  EXPECT_EQ(slow_folder.status, 0) << slow_folder.out;
  const std::size_t bar = slow_folder.out.rfind("] 1/2 files,");
  ASSERT_NE(bar, std::string::npos) << slow_folder.out;
  EXPECT_NE(slow_folder.out.find(erase + "kvz: 2 files, 2 decoded, 0 failed, 0 skipped, ", bar), std::string::npos)
      << slow_folder.out;

  // Ctrl-C while the input has not come: the bar goes, and so does the output.
  const Result interrupted = on_terminal("decode - -o never.raw", "sleep 30 |", "] 0/1 files");
  EXPECT_TRUE(interrupted.signal == SIGINT || interrupted.status == 128 + SIGINT) << interrupted.out;
  EXPECT_NE(interrupted.out.find(erase, interrupted.out.rfind("kB/s")), std::string::npos) << interrupted.out;
  EXPECT_FALSE(fs::exists(dir_ / "never.raw"));
  EXPECT_EQ(on_terminal("decode -q -f - -o out2/x.raw", later + ") |").out, "");
}

TEST_F(CliTest, AFolderWithOneCorruptFileConvertsTheOthers) {
  file("in/a.kv", kCoded);
  file("in/sub/b.KV", kCoded);
  file("in/c.kv", kCorrupt);
  file("in/notes.txt", {'h', 'i'});
  // Two jobs may finish in any order, so the messages are looked for one by one instead of
  // comparing the whole of stderr.
  const Result run = kvz("decode -r in -o out -j 2");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_png(read_file(dir_ / "out/a.png")).width, 4u);
  EXPECT_EQ(read_png(read_file(dir_ / "out/sub/b.png")).width, 4u);
  EXPECT_FALSE(fs::exists(dir_ / "out/c.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out/notes.png"));
  EXPECT_NE(run.err.find("kvz: in/c.kv: not a KV container (magic 56 4B)\n"), std::string::npos) << run.err;
  // Three files: a.kv, sub/b.KV, whose extension matches in any case, and the corrupt c.kv.
  // notes.txt is passed over without being counted as a failure.
  EXPECT_NE(run.err.find("kvz: 3 files, 2 decoded, 1 failed, "), std::string::npos) << run.err;

  // Two inputs whose outputs would collide: the second is refused, the first written.
  file("x/a.kv", kCoded);
  // Files named one by one go straight into the output folder without their own, so both map to
  // out2/a.png. The later input is refused because of that shared name, and the first output must
  // survive.
  const Result clash = kvz("decode in/a.kv x/a.kv -o out2");
  EXPECT_EQ(clash.status, 1);
  EXPECT_TRUE(fs::exists(dir_ / "out2/a.png"));
  EXPECT_NE(clash.err.find("kvz: x/a.kv: its output out2/a.png would overwrite the output of in/a.kv"),
            std::string::npos)
      << clash.err;
}

// PNGs that decode wrote, encoded again in their colour type, give the same
// pixels when decoded once more, in every plane mode and level. Left open,
// the colour type of an opaque image of noise is 1 at the best level, where
// it codes smaller than 5, and 5 at the default level, which tries no other.
TEST_F(CliTest, EncodeGivesBackThePngPixelsThatDecodeWrote) {
  struct EncodeCase {
    int type;
    const char* args;
    const char* modes;  // what info says of the colour type or the plane modes
  };
  const EncodeCase cases[] = {
      {5, "", nullptr},
      {5, "--type 5 --mode 1 --level fast", "plane mode 1,"},
      {5, "--mode 2 --level best", "plane mode 2,"},
      {1, "--type 1 --level fast", nullptr},
      {1, "--level best", "colour type 1 "},
      {1, "", "colour type 5 "},
      {0, "--type 0 --mode 2", "plane mode 2,"},
      {3, "--type 3 --mode 1", "plane modes 1/1"},
      {4, "--type=4 --mode=2 --level=best", "plane modes 2/2"},
      {7, "--pixels rgb", nullptr},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.args);
    // Bytes per pixel for the types in the table: 2 for type 0, 3 for types 1, 3 and 4, and 4 for
    // types 5 and 7.
    const std::size_t bpp = c.type == 0 ? 2 : c.type < 5 ? 3 : 4;
    file("in.kv", kvz_test::encode(static_cast<std::uint8_t>(c.type), 9, 7, kvz_test::pattern(9 * 7 * bpp, 3)));
    // The channel order has to be given to both decodes as well as to encode. If one of them took
    // the default order instead, red and blue would come back swapped.
    const std::string pixels = std::string(c.args).find("--pixels rgb") != std::string::npos ? " --pixels rgb" : "";
    ASSERT_EQ(kvz("decode -f in.kv -o first.png" + pixels).status, 0);
    // The cases share their file names, so each command needs -f to write over what the case
    // before it left.
    const Result encode = kvz(std::string("encode -f first.png -o again.kv ") + c.args);
    ASSERT_EQ(encode.status, 0) << encode.err;
    EXPECT_EQ(encode.err, "");
    ASSERT_EQ(kvz("decode -f again.kv -o again.png" + pixels).status, 0);
    const Png first = read_png(read_file(dir_ / "first.png")), again = read_png(read_file(dir_ / "again.png"));
    EXPECT_EQ(again.type, first.type);
    EXPECT_EQ(again.pixels, first.pixels);
    if (c.modes != nullptr) {
      EXPECT_NE(kvz("info again.kv").out.find(c.modes), std::string::npos);
    }
  }
}

TEST_F(CliTest, EncodeTakesTheFolderImagesAndGoesPastABadOne) {
  file("in.kv", kCoded);
  ASSERT_EQ(kvz("decode in.kv -o png/a.png").status, 0);
  ASSERT_EQ(kvz("decode in.kv -o png/sub/b.PNG").status, 0);
  ASSERT_EQ(kvz("decode in.kv -o png/sub/e.pam").status, 0);
  file("png/c.png", {'n', 'o', 't'});
  file("png/d.kv", kCoded);
  // Four inputs count: a.png, sub/b.PNG, sub/e.pam and c.png, which has the right extension but is
  // no image. d.kv is not something to encode, so it is neither converted nor counted.
  const Result run = kvz("encode -r png -o kv -j 2");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(fs::exists(dir_ / "kv/a.kv"));
  EXPECT_TRUE(fs::exists(dir_ / "kv/sub/b.kv"));
  // The PAM route is checked by pixels, which shows that B, G, R, A survives the trip out to R, G,
  // B, A and back.
  EXPECT_EQ(kvz("compare kv/sub/e.kv in.kv").status, 0);
  EXPECT_FALSE(fs::exists(dir_ / "kv/c.kv"));
  EXPECT_FALSE(fs::exists(dir_ / "kv/d.kv"));
  EXPECT_NE(run.err.find("kvz: png/c.png: not an image it knows"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kvz: 4 files, 3 encoded, 1 failed, "), std::string::npos) << run.err;
}

// How the command line is taken: where options go, what -o means, what
// comes out and what is refused, with the status and stderr of each.
TEST_F(CliTest, ArgumentsOutputsAndWarnings) {
  file("a.kv", kCoded);
  file("deep/sub/b.kv", kCoded);
  fs::create_directories(dir_ / "empty");
  // Channels that 5 and 6 bits hold exactly (10000 widens to 0x84, 100001 to
  // 0x86); alpha 255 but for one pixel.
  Bytes rgba;
  for (int i = 0; i < 4; ++i) append(rgba, {0x84, 0x86, 0x84, static_cast<std::uint8_t>(i ? 255 : 7)});
  file("alpha.png", make_png(2, 2, 8, rgba));
  file("gamma.png", make_png(2, 2, 8, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}, true));
  Bytes deep(2 * 2 * 8, 0x12);
  file("deep.png", make_png(2, 2, 16, deep));
  file("grey16.pgm", cat({text("P5 # two pixels\n2 1\n65535\n"), {0x12, 0x34, 0xFF, 0xFF}}));
  file("photo.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0});
  struct Case {
    const char* args;
    int status;
    const char* written;  // a file that the run writes, or nullptr
    const char* err;      // a part of stderr, or "" for none at all
  };
  const Case cases[] = {
      {"decode --pixels=rgb a.kv", 0, "a.png", ""},
      {"decode --pixels rgb a.kv -o p.png", 0, "p.png", ""},
      {"decode a.kv -o new/", 0, "new/a.png", "kvz: 1 files, 1 decoded, 0 failed"},
      {"decode --output=eq.png a.kv", 0, "eq.png", ""},
      {"decode a.kv -o x.jpg", 2, nullptr,
       "kvz: -o x.jpg: the extension names no output format; use one of png, pam, ppm, pgm, raw, bin, or --format"},
      {"decode a.kv -o x.ppm", 0, "x.ppm", "kvz: a.kv: warning: alpha dropped: the format has none\n"},
      {"decode -q a.kv -o q.ppm", 0, "q.ppm", ""},
      {"decode a.kv -o x.pgm", 1, nullptr, "kvz: a.kv: not every pixel is grey, as PGM needs\n"},
      {"decode empty", 1, nullptr, "kvz: empty: no .kv files found\n"},
      {"decode deep", 1, nullptr, "kvz: deep: no .kv files found; subfolders hold 1, which -r takes\n"},
      {"info empty", 1, nullptr, "kvz: empty: no .kv files found\n"},
      {"check deep", 1, nullptr, "which -r takes"},
      {"decode -r deep -o /proc/kvz/out", 1, nullptr,
       "kvz: /proc/kvz/out: cannot make the output folder: No such file or directory\n"},
      {"encode alpha.png -o x.png", 2, nullptr,
       "kvz: -o x.png: kvz encode writes only KV containers; name the output .kv"},
      {"encode photo.jpg", 1, nullptr,
       "kvz: photo.jpg: a JPEG image; kvz reads PNG and binary netpbm (PGM, PPM, PAM) images\n"},
      {"encode alpha.png --type 1 -o t1.kv", 0, "t1.kv",
       "kvz: alpha.png: warning: alpha dropped: the colour type has none\n"},
      {"encode alpha.png --type 3 -o t3.kv", 0, "t3.kv", ""},
      {"encode gamma.png --type 3 -o t3g.kv", 0, "t3g.kv",
       "kvz: gamma.png: warning: colour metadata not kept: gAMA\n"
       "kvz: gamma.png: warning: colours cut to the colour type's 5- and 6-bit channels\n"},
      {"encode -q gamma.png --type 0 -o q.kv", 0, "q.kv", ""},
      {"encode deep.png -o d.kv", 0, "d.kv", "kvz: deep.png: warning: 16-bit channels cut to 8\n"},
      {"encode grey16.pgm", 0, "grey16.kv", "kvz: grey16.pgm: warning: 16-bit channels cut to 8\n"},
      {"", 2, nullptr, "kvz: "},
      {"bogus", 2, nullptr, "kvz: "},
      {"decode", 2, nullptr, "kvz: "},
      {"decode a.kv --format jpeg", 2, nullptr, "kvz: "},
      {"decode a.kv a.kv -o -", 2, nullptr, "kvz: -o - (stdout) takes a single input"},
      {"decode a.kv --legacy 16 --format bitmap", 2, nullptr, "kvz: --format bitmap needs a KV container"},
      {"decode a.kv -j 0", 2, nullptr, "kvz: "},
      {"decode a.kv --pixels rgb,bad", 2, nullptr, "bad is not bgr, rgb, rgb565 or rgb555"},
      {"decode a.kv --png-level 10", 2, nullptr, "kvz: "},
      {"info", 2, nullptr, "kvz: "},
      {"info --json --json-lines a.kv", 2, nullptr, "kvz: "},
      {"encode", 2, nullptr, "kvz: "},
      {"encode a.png --type 8", 2, nullptr, "kvz: "},
      {"encode a.png --mode 3", 2, nullptr, "kvz: "},
      {"encode a.png --level standard", 2, nullptr, "kvz: "},
      {"compare a.kv", 2, nullptr, "kvz: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result run = kvz(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.written != nullptr) {
      EXPECT_TRUE(fs::exists(dir_ / c.written));
    }
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
  // The folder that cannot be made is named once, and nothing was decoded.
  EXPECT_EQ(kvz("decode -r deep -o /proc/kvz/out").err.find("kvz:", 1), std::string::npos);
  // The cut alpha and colours are what decoding gives back.
  ASSERT_EQ(kvz("decode t1.kv -o t1.png").status, 0);
  Bytes opaque = rgba;
  opaque[3] = 255;
  EXPECT_EQ(read_png(read_file(dir_ / "t1.png")).rgba, opaque);
  EXPECT_EQ(kvz("compare t3.kv alpha.png").status, 0);
  EXPECT_EQ(kvz("compare deep.png d.kv").status, 0);
  ASSERT_EQ(kvz("decode grey16.kv -o grey8.pgm").status, 0);
  EXPECT_EQ(read_file(dir_ / "grey8.pgm"), cat({text("P5\n2 1\n255\n"), {0x12, 0xFF}}));
}

TEST_F(CliTest, EachCommandsHelpShowsItsOwnOptionsAndExamples) {
  const Result help = kvz("decode --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("RGB565"), std::string::npos);
  EXPECT_NE(help.out.find("--png-level"), std::string::npos);
  EXPECT_NE(help.out.find("kvz decode photo.kv -o photo.ppm"), std::string::npos);
  EXPECT_EQ(help.out.find("kvz encode"), std::string::npos);
  const Result encode = kvz("encode --help");
  EXPECT_NE(encode.out.find("--level"), std::string::npos);
  EXPECT_EQ(encode.out.find("--format"), std::string::npos);
  EXPECT_EQ(encode.out.find("kvz decode"), std::string::npos);
  EXPECT_EQ(kvz("info --help").out.find("--legacy"), std::string::npos);
  const Result version = kvz("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kvz " KVZ_VERSION_STRING "\nblock kernel: " + kvz_test::implied_block_kernel() + "\n");
}

// Byte for byte, so that the shipped file is the encoder's output of today
// (when this fails after an encoder change: kvz_make_sample examples/sample.kv).
TEST_F(CliTest, TheShippedSampleIsWhatItsGeneratorWrites) {
  ASSERT_EQ(std::system((wrapped(KVZ_MAKE_SAMPLE) + " '" + (dir_ / "fresh.kv").string() + "'").c_str()), 0);
  const Bytes fresh = read_file(dir_ / "fresh.kv");
  const Bytes shipped_bytes = read_file(KVZ_SAMPLE);
  EXPECT_TRUE(fresh == shipped_bytes) << "written " << fresh.size() << " bytes, shipped " << shipped_bytes.size();
  const Result shipped = kvz("decode '" KVZ_SAMPLE "' -o shipped.raw");
  ASSERT_EQ(shipped.status, 0) << shipped.err;
  EXPECT_EQ(read_file(dir_ / "shipped.raw").size(), 64u * 48 * 4);
}

// A W x H frame of colour type 5 in one colour: a small input, W x H x 4 bytes of output.
Bytes one_colour(std::uint32_t w, std::uint32_t h) {
  // The width is made a size_t before the multiplication, so the product is not worked out in 32
  // bits. EXPECT is used because an ASSERT can only leave a function that returns nothing.
  Bytes container;
  EXPECT_TRUE(kvz::encode(Bytes(std::size_t{w} * h * 4, 0x5A), w, h, {}, container));
  return container;
}

// The library's default memory limit, the most the tool reads of an input.
const std::uint64_t kMemoryLimit = kvz::Limits{}.max_memory_bytes;

TEST_F(CliTest, AnExistingOutputIsReplacedOnlyWithForce) {
  file("a.kv", kCoded);
  file("b.kv", kCoded);
  const Bytes old = {'o', 'l', 'd'};
  file("out/a.raw", old);
  // A mode that new files seldom get, so finding it again after -f shows that the replacement took
  // over the permissions of the old file.
  fs::permissions(dir_ / "out/a.raw", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Only out/a.raw exists beforehand. The refusal concerns that one output, and b.kv is still
  // decoded in the same run.
  const Result kept = kvz("decode a.kv b.kv -o out --format raw");
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("kvz: out/a.raw: exists (use -f to overwrite)\n"), std::string::npos) << kept.err;
  EXPECT_NE(kept.err.find("kvz: 2 files, 1 decoded, 1 failed, "), std::string::npos) << kept.err;
  EXPECT_EQ(read_file(dir_ / "out/a.raw"), old);
  EXPECT_EQ(read_file(dir_ / "out/b.raw"), kCodedPixels);
  // A raw file is no image that encode reads, yet the only message is about the output: an
  // existing output is refused before the input is judged.
  EXPECT_EQ(kvz("encode out/b.raw -o a.kv").err, "kvz: a.kv: exists (use -f to overwrite)\n");
  EXPECT_EQ(read_file(dir_ / "a.kv"), kCoded);

  const Result replaced = kvz("decode -f a.kv b.kv -o out --format raw");
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(read_file(dir_ / "out/a.raw"), kCodedPixels);
  EXPECT_EQ(fs::status(dir_ / "out/a.raw").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Through a link the file it names is replaced, and the link stays; a
  // device is written to, never replaced, so it needs no -f.
  file("target.raw", old);
  // The link's target is relative and is looked up from the folder the link is in, so the write
  // has to end in target.raw beside it.
  fs::create_symlink("target.raw", dir_ / "link.raw");
  ASSERT_EQ(kvz("decode -f a.kv -o link.raw").status, 0);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.raw"));
  EXPECT_EQ(read_file(dir_ / "target.raw"), kCodedPixels);
  ASSERT_EQ(kvz("decode a.kv -o /dev/null").status, 0);
  // As root, a tool that renamed its temporary file over the output would have turned the device
  // into a plain file.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(CliTest, ALinkToNoFileGetsOneWhereItPointsOrIsRefused) {
  file("a.kv", kCoded);
  fs::create_directory(dir_ / "there");
  fs::create_symlink("there/new.raw", dir_ / "to_new.raw");
  fs::create_symlink("to_new.raw", dir_ / "to_link.raw");
  fs::create_symlink("nowhere/new.raw", dir_ / "to_nowhere.raw");
  struct LinkCase {
    const char* args;
    std::string err;   // empty: written
    const char* made;  // the file that it writes, or nothing
  };
  for (const LinkCase& c :
       {LinkCase{"decode a.kv -o to_new.raw", "kvz: to_new.raw: exists (use -f to overwrite)\n", nullptr},
        LinkCase{"decode -f a.kv -o to_nowhere.raw",
                 "kvz: to_nowhere.raw: is a link to nowhere/new.raw, whose folder does not exist\n", nullptr},
        LinkCase{"decode -f a.kv -o to_link.raw", "", "there/new.raw"},
        LinkCase{"decode -f a.kv -o to_new.raw", "", "there/new.raw"}}) {
    SCOPED_TRACE(c.args);
    fs::remove(dir_ / "there/new.raw");
    const Result run = kvz(c.args);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 1);
    if (c.made) {
      EXPECT_EQ(read_file(dir_ / c.made), kCodedPixels);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "there/new.raw"));
    }
    for (const char* link : {"to_new.raw", "to_link.raw", "to_nowhere.raw"}) EXPECT_TRUE(fs::is_symlink(dir_ / link));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(temporaries(dir_ / "there"), std::vector<std::string>{});
  }
  // Two outputs that a link makes one file: the second is refused, not written over the first.
  file("b.kv", kCoded);
  fs::create_directory(dir_ / "out");
  fs::create_symlink("b.raw", dir_ / "out/a.raw");
  const Result both = kvz("decode -f a.kv b.kv -o out --format raw");
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("kvz: b.kv: its output out/b.raw would overwrite the output of a.kv\n"), std::string::npos)
      << both.err;
  EXPECT_TRUE(fs::is_symlink(dir_ / "out/a.raw"));
  EXPECT_EQ(read_file(dir_ / "out/b.raw"), kCodedPixels);
}

TEST_F(CliTest, NoNameOfAnInputMakesItAnOutputEvenWithForce) {
  file("in.kv", kCoded);
  ASSERT_EQ(kvz("decode in.kv -o in.png").status, 0);
  const Bytes png = read_file(dir_ / "in.png");
  fs::create_symlink("in.kv", dir_ / "symlink.raw");
  fs::create_hard_link(dir_ / "in.kv", dir_ / "hardlink.raw");
  fs::create_directory_symlink(".", dir_ / "here");
  fs::create_symlink("in.png", dir_ / "png.kv");
  struct LinkCase {
    const char* args;
    const char* redirect;
  };
  for (const LinkCase& c :
       {LinkCase{"decode -f in.kv -o symlink.raw", ""}, LinkCase{"decode -f in.kv -o hardlink.raw", ""},
        LinkCase{"decode -f in.kv -o here/in.kv --format raw", ""},
        LinkCase{"decode -f - -o in.kv --format raw", "<in.kv"}, LinkCase{"encode -f in.png -o png.kv", ""}}) {
    SCOPED_TRACE(c.args);
    const Result run = kvz(c.args, c.redirect);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("would overwrite the input"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(dir_ / "in.kv"), kCoded);
    EXPECT_EQ(read_file(dir_ / "in.png"), png);
  }
}

TEST_F(CliTest, DecodingAFolderAfterEncodingItKeepsItsPngs) {
  file("in.kv", kCoded);
  ASSERT_EQ(kvz("decode in.kv -o d/a.png").status, 0);
  ASSERT_EQ(kvz("decode in.kv -o d/sub/b.png").status, 0);
  const Bytes a = read_file(dir_ / "d/a.png"), b = read_file(dir_ / "d/sub/b.png");
  ASSERT_EQ(kvz("encode -r d").status, 0);
  // b.kv now holds a 2 x 2 frame instead of the 4 x 3 one, so a b.png that had been overwritten
  // would show it.
  file("d/sub/b.kv", one_colour(2, 2));

  const Result kept = kvz("decode -r d");
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("kvz: d/a.png: exists (use -f to overwrite)\n"), std::string::npos) << kept.err;
  EXPECT_NE(kept.err.find("kvz: d/sub/b.png: exists (use -f to overwrite)\n"), std::string::npos) << kept.err;
  EXPECT_NE(kept.err.find("kvz: 2 files, 0 decoded, 2 failed, "), std::string::npos) << kept.err;
  EXPECT_EQ(read_file(dir_ / "d/a.png"), a);
  EXPECT_EQ(read_file(dir_ / "d/sub/b.png"), b);

  ASSERT_EQ(kvz("decode -r -f d").status, 0);
  // Pixels are compared here, since the new PNG need not match the old one byte for byte. The
  // width of 2 below proves that b.png was really written again.
  EXPECT_EQ(read_png(read_file(dir_ / "d/a.png")).rgba, read_png(a).rgba);
  EXPECT_EQ(read_png(read_file(dir_ / "d/sub/b.png")).width, 2u);
}

TEST_F(CliTest, AWalkReportsEachBadEntryByItsPathAndGoesOn) {
  file("in/a.kv", kCoded);
  file("in/sub/b.kv", kCoded);
  // Two links that point at each other never lead to a file, and the system gives up with its "Too
  // many levels" error. They are reported although their names do not end in .kv.
  fs::create_symlink("loop2", dir_ / "in/loop1");
  fs::create_symlink("loop1", dir_ / "in/loop2");
  fs::create_symlink("missing.kv", dir_ / "in/sub/dangling.kv");
  fs::create_directory_symlink("..", dir_ / "in/sub/up");  // followed, it would lead round in a circle
  const Result run = kvz("decode -r in -o out");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kvz: in/loop1: Too many levels of symbolic links\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kvz: in/loop2: Too many levels of symbolic links\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kvz: in/sub/dangling.kv: No such file or directory\n"), std::string::npos) << run.err;
  // The five are a.kv, sub/b.kv, the two looping links and the dangling one. The folder link "up"
  // is neither followed nor counted.
  EXPECT_NE(run.err.find("kvz: 5 files, 2 decoded, 3 failed, "), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "out/a.png"));
  EXPECT_TRUE(fs::exists(dir_ / "out/sub/b.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out/sub/up"));
}

TEST_F(CliTest, AWalkReportsAFolderItMayNotOpen) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens a folder of mode 000; the link faults of the walk test hit root too";
  file("in/a.kv", kCoded);
  file("in/locked/b.kv", kCoded);
  fs::permissions(dir_ / "in/locked", fs::perms::none);
  const Result run = kvz("decode -r in -o out");
  // The mode is given back before any check. TearDown could not empty the folder otherwise, and a
  // failing check must not leave it locked.
  fs::permissions(dir_ / "in/locked", fs::perms::owner_all);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kvz: in/locked: Permission denied\n"), std::string::npos) << run.err;
  // The locked folder counts as one failed entry; b.kv inside it is never seen and so is not
  // counted.
  EXPECT_NE(run.err.find("kvz: 2 files, 1 decoded, 1 failed, "), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "out/a.png"));
}

TEST_F(CliTest, AnInterruptedDecodeLeavesNoPartOfItsOutput) {
  constexpr std::uint32_t kSide = 4096;
  const std::uintmax_t size = std::uintmax_t{kSide} * kSide * 4;
  file("big.kv", one_colour(kSide, kSide));
  const Bytes old = {'o', 'l', 'd'};
  for (const int signal : {SIGINT, SIGTERM}) {
    const bool replacing = signal == SIGTERM;
    SCOPED_TRACE(replacing ? "SIGTERM, replacing a file" : "SIGINT, a new file");
    fs::remove(dir_ / "out.raw");
    if (replacing) file("out.raw", old);
    const pid_t pid = start("decode -f big.kv -o out.raw");
    // Once its temporary file is there, the tool is writing.
    siginfo_t ended{};
    while (temporaries(dir_).empty() &&
           waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, signal);
    const Result run = finish(pid);
    if (run.signal == signal) {
      if (replacing) {
        EXPECT_EQ(read_file(dir_ / "out.raw"), old);
      } else {
        EXPECT_FALSE(fs::exists(dir_ / "out.raw"));
      }
    } else {  // it was done before the signal came
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(fs::file_size(dir_ / "out.raw"), size);
    }
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
  }
}

TEST_F(CliTest, AFileSizeLimitLeavesNoPartOfAnOutputAndTheOldFileWhole) {
  file("frame.kv", one_colour(512, 256));  // 512 KiB of output, past the 64 KiB that the limit lets a file have
  const Bytes old(1000, 7);
  file("old.raw", old);
  for (const char* out : {"old.raw", "new.raw"}) {
    SCOPED_TRACE(out);
    const Result run = finish(start(std::string("decode -f frame.kv -o ") + out, "", "ulimit -f 64 &&"));
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kvz: " + std::string(out) + ": File too large\n");
  }
  EXPECT_EQ(read_file(dir_ / "old.raw"), old);
  EXPECT_FALSE(fs::exists(dir_ / "new.raw"));
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

TEST_F(CliTest, AFullDiskLeavesNoPartOfAnOutputAndTheOldFileWhole) {
  const fs::path disk = dir_ / "disk";
  fs::create_directory(disk);
  // Mounting needs rights that an ordinary user lacks, so the test is skipped instead of failed
  // where it cannot be done.
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // The destructor runs when the test body ends, also after an early return, and so before
  // TearDown deletes the folder that holds the mount. MNT_DETACH lets go of the mount even if
  // something still has it in use.
  const struct Unmount {
    const fs::path& at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  // 512 x 256 x 4 is 524288 bytes, twice what the disk holds. The input lies outside the small
  // disk, so the output is what fills it.
  file("frame.kv", one_colour(512, 256));  // 512 KiB of output
  const Bytes old(1000, 7);
  file("disk/old.raw", old);
  // One output exists and one does not: the first has to keep its old bytes, and the second must
  // not appear at all.
  for (const char* out : {"disk/old.raw", "disk/new.raw"}) {
    SCOPED_TRACE(out);
    const Result run = kvz(std::string("decode -f frame.kv -o ") + out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kvz: " + std::string(out) + ": No space left on device\n");
  }
  EXPECT_EQ(read_file(disk / "old.raw"), old);
  EXPECT_FALSE(fs::exists(disk / "new.raw"));
  EXPECT_EQ(temporaries(disk), std::vector<std::string>{});
}

TEST_F(CliTest, NoInputIsReadPastTheMemoryLimit) {
  const fs::path huge = file("huge.kv", {});
  fs::resize_file(huge, kMemoryLimit + 1);  // sparse: nothing of it is read
  struct ReadCase {
    const char* args;
    const char* redirect;
    const char* path;
    std::uint64_t limit;
    long most_kib;  // what the tool may hold for it
  };
  const long limit_kib = static_cast<long>(kMemoryLimit >> 10);
  // huge.kv can be refused by its size alone, so 16 MiB is enough. /dev/zero tells no size and has
  // to be read until the limit is passed, which allows for the limit and 256 MiB more. The stdin
  // case does the same with a limit of 4 MiB and again has to stay below 16 MiB.
  for (const ReadCase& c : {ReadCase{"info huge.kv", "", "huge.kv", kMemoryLimit, 16 << 10},
                            ReadCase{"info /dev/zero", "", "/dev/zero", kMemoryLimit, limit_kib + (256 << 10)},
                            ReadCase{"decode - -o out.raw --max-memory 4M", "</dev/zero", "-", 4 << 20, 16 << 10}}) {
    SCOPED_TRACE(c.args);
    const Result run = kvz(c.args, c.redirect);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kvz: " + std::string(c.path) + ": larger than " + std::to_string(c.limit) +
                           " bytes, the memory limit\n");
    // Both figures are in KiB, so 16 << 10 stands for 16 MiB. The first call here makes the idle
    // run.
    EXPECT_LT(peak_above_idle_kib(run), c.most_kib);
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.raw"));
}

TEST_F(CliTest, TheJobsOfADecodeShareOneMemoryLimit) {
  // Eight frames of 16 MiB, a small file each, under a limit that holds one.
  constexpr std::uint64_t kFrame = std::uint64_t{16} << 20;
  const Bytes frame = one_colour(2048, 2048);
  for (int k = 0; k < 8; ++k) file("frames/" + std::to_string(k) + ".kv", frame);
  // AddressSanitizer's quarantine would hold freed blocks beside the tool's.
  const std::string own_memory = "export ASAN_OPTIONS=\"$ASAN_OPTIONS:quarantine_size_mb=0\" &&";
  const Result shared = finish(start("decode -q frames -o out --format raw -j 8 --max-memory 18M", "", own_memory));
  EXPECT_EQ(shared.status, 0) << shared.err;
  for (int k = 0; k < 8; ++k) EXPECT_EQ(fs::file_size(dir_ / ("out/" + std::to_string(k) + ".raw")), kFrame);
  // One frame at a time and what the tool itself takes; one more beside it
  // would pass the bound. Under valgrind the peak is its allocator's, which
  // holds freed blocks for a while.
  const bool own_allocator = std::getenv("KVZ_TOOL_WRAPPER") == nullptr;
  if (own_allocator) {
    EXPECT_LT(peak_above_idle_kib(shared), (18 << 10) + (12 << 10));
  }

  // Endless inputs: each is refused once it has read the limit, one at a time.
  std::string zeros;
  for (int k = 0; k < 4; ++k) {
    fs::create_symlink("/dev/zero", dir_ / ("zero" + std::to_string(k) + ".kv"));
    zeros += " zero" + std::to_string(k) + ".kv";
  }
  const Result endless = finish(start("decode -q" + zeros + " -o zeros -j 4 --max-memory 8M", "", own_memory));
  EXPECT_EQ(endless.status, 1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NE(endless.err.find("kvz: zero" + std::to_string(k) + ".kv: larger than 8388608 bytes, the memory limit\n"),
              std::string::npos)
        << endless.err;
  }
  if (own_allocator) {
    EXPECT_LT(peak_above_idle_kib(endless), (8 << 10) + (12 << 10));
  }
}

TEST_F(CliTest, AFileWhoseBytesAndDecodeTogetherPassTheMemoryLimitIsRefused) {
  // Literal first-stage words: 1 MiB of pixels from 1.25 MiB of file.
  const Bytes literal = kvz_test::encode(5, 512, 512, kvz_test::pattern(std::size_t{1} << 20));
  file("literal.kv", literal);
  const std::string size = std::to_string(literal.size());
  for (const char* command : {"decode literal.kv -o out.raw", "check literal.kv", "compare literal.kv literal.kv"}) {
    SCOPED_TRACE(command);
    const Result refused = kvz(std::string(command) + " --max-memory 2M");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(
        (refused.out + refused.err)
            .find("needs 1048576 bytes at once, above the limit of " + std::to_string((2 << 20) - literal.size()) +
                  " (--max-memory 2097152 less the " + size + " bytes its input holds)"),
        std::string::npos)
        << refused.out << refused.err;
    const Result taken = kvz(std::string(command) + " --max-memory 3M");
    EXPECT_EQ(taken.status, 0) << taken.err;
  }
  EXPECT_EQ(read_file(dir_ / "out.raw"), kvz_test::pattern(std::size_t{1} << 20));
  // A pipe's bytes take the limit as they come, not in pieces that would leave a small frame no room.
  file("small.kv", kCoded);
  const Result piped = finish(start("decode - -o piped.raw --max-memory 256K", "", "cat small.kv |"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(read_file(dir_ / "piped.raw"), kCodedPixels);
}

// PNG stores its numbers with the highest byte first: 40000 becomes 00 00 9C 40.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// The CRC covers the type and the data but not the length, and the length counts the data alone.
// bad_crc flips one bit of a correct CRC, so that nothing else about the chunk is wrong. The type
// must have four characters.
Bytes chunk(const char* type, const Bytes& data, bool bad_crc = false) {
  const Bytes typed = cat({Bytes(type, type + 4), data});
  const auto crc = static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
  return cat({be32(static_cast<std::uint32_t>(data.size())), typed, be32(bad_crc ? crc ^ 1 : crc)});
}

Bytes zlib(const Bytes& raw) {
  // compressBound gives the most that the stream can take. compress then puts the real length into
  // size, and the buffer is cut down to it.
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  compress(out.data(), &size, raw.data(), raw.size());
  out.resize(size);
  return out;
}

// The zlib stream of `size` zero bytes, made a piece at a time so that the
// test does not hold them.
Bytes zlib_of_zeros(std::size_t size) {
  z_stream stream{};
  deflateInit(&stream, Z_BEST_COMPRESSION);
  // The output buffer gets its largest possible size at the start, so the loop never has to make
  // room. The 64 KiB of zeros are fed in again and again in place of the full input.
  Bytes zeros(std::size_t{1} << 16), out(deflateBound(&stream, size));
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // New input is handed over only when the last piece is used up, and the final piece may be
  // shorter. The loop ends once nothing is left to hand over and nothing is still waiting in the
  // stream.
  for (std::size_t left = size; left > 0 || stream.avail_in > 0;) {
    if (stream.avail_in == 0) {
      stream.next_in = zeros.data();
      stream.avail_in = static_cast<uInt>(std::min(left, zeros.size()));
      left -= stream.avail_in;
    }
    deflate(&stream, Z_NO_FLUSH);
  }
  // Z_FINISH writes out what deflate still holds, along with the checksum at the end. total_out is
  // read before deflateEnd releases the stream's state.
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A PNG of `chunks` between IHDR and IEND.
Bytes png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t type, const Bytes& chunks) {
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // IHDR is 13 bytes: two 4-byte sides, the depth, the colour type, and zeros for compression,
  // filter and no interlacing. Neither the sides nor the chunks are checked here, so a test can
  // build a header that does not match its data.
  return cat({signature, chunk("IHDR", cat({be32(w), be32(h), {depth, type, 0, 0, 0}})), chunks, chunk("IEND", {})});
}

TEST_F(CliTest, EncodeRefusesAPngThatLiesBeforeHoldingItsPixels) {
  const Bytes empty = chunk("IDAT", zlib({}));
  // The leading 0 is the filter byte that starts each row and means no filter; the six samples of
  // two RGB pixels follow it.
  const Bytes rgb_row = chunk("IDAT", zlib({0, 1, 2, 3, 4, 5, 6}));  // 2 x 1 RGB
  const Bytes two_colours = chunk("PLTE", {255, 0, 0, 0, 0, 255});
  struct PngCase {
    const char* what;
    Bytes png;
    std::string reason;
    long most_kib = 16 << 10;  // what the tool may hold for it
  };
  // The memory case needs 40000 x 30000 x 4 = 4800000000 bytes. The next size up claims 16000 x
  // 16000 x 3 = 768000000 bytes from a file of 65: signature 8, IHDR 25, IDAT 20 and IEND 12. In
  // the palette case the row is a filter byte and the indices 1 and 2, and two colours leave 2
  // without an entry. The text case may hold more memory, because its data is inflated up to the
  // metadata limit before it is refused.
  const PngCase cases[] = {
      {"a frame too large for the memory limit", png(40000, 30000, 8, 2, empty),
       "PNG of 40000 x 30000 needs 4800000000 bytes, more than the " + std::to_string(kMemoryLimit) +
           "-byte memory limit"},
      {"a side the frame cannot hold", png(70000, 1, 8, 2, empty), "PNG of 70000 x 1: more than 65535 pixels a side"},
      {"more pixels than its bytes can code", png(16000, 16000, 8, 2, empty),
       "PNG of 16000 x 16000: its 768000000 bytes of pixels cannot come from a file of 65 bytes"},
      {"a bad CRC in IDAT", png(2, 1, 8, 2, chunk("IDAT", zlib({0, 1, 2, 3, 4, 5, 6}), true)),
       "not a readable PNG: invalid chunk checksum"},
      {"a bad CRC in an ancillary chunk", png(2, 1, 8, 2, cat({chunk("tEXt", {'a', 0, 'b'}, true), rgb_row})),
       "not a readable PNG: invalid chunk checksum"},
      {"text that inflates past the metadata limit",
       png(2, 1, 8, 2, cat({chunk("zTXt", cat({{'c', 0, 0}, zlib_of_zeros(std::size_t{64} << 20)})), rgb_row})),
       "PNG metadata past the 67108864-byte limit", 128 << 10},
      {"a palette index past PLTE", png(2, 1, 8, 3, cat({two_colours, chunk("IDAT", zlib({0, 1, 2}))})),
       "pixel (1, 0) has palette index 2, past the 2 colours of PLTE"},
  };
  for (const PngCase& c : cases) {
    SCOPED_TRACE(c.what);
    file("in.png", c.png);
    const Result run = kvz("encode in.png -o out.kv");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kvz: in.png: " + c.reason + "\n");
    // The message alone would not show that the refusal came early enough. The peak does: a tool
    // that first made room for the pixels and touched it would go past the bound.
    EXPECT_LT(peak_above_idle_kib(run), c.most_kib);
    EXPECT_FALSE(fs::exists(dir_ / "out.kv"));
  }
}

TEST_F(CliTest, EncodeReadsAPaletteAndItsTransparency) {
  // 2 bits a pixel: indices 0 1 2 / 2 2 1; tRNS gives the first two colours alpha.
  file("in.png", png(3, 2, 2, 3,
                     cat({chunk("PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90}), chunk("tRNS", {0, 128}),
                          chunk("IDAT", zlib({0, 0b00011000, 0, 0b10100100}))})));
  // The first row's byte 00 01 10 00 gives the indices 0, 1 and 2, and its last two bits are
  // padding; the second, 10 10 01 00, gives 2, 2 and 1. Each row has a filter byte of 0 before it.
  ASSERT_EQ(kvz("encode in.png -o out.kv").status, 0);
  ASSERT_EQ(kvz("decode out.kv -o out.raw").status, 0);
  // The palette in B, G, R, A order. tRNS has only two entries, and a colour beyond them is
  // opaque, so the third gets alpha 255.
  const Bytes bgra[] = {{30, 20, 10, 0}, {60, 50, 40, 128}, {90, 80, 70, 255}};
  EXPECT_EQ(read_file(dir_ / "out.raw"), cat({bgra[0], bgra[1], bgra[2], bgra[2], bgra[2], bgra[1]}));
}

}  // namespace

// --salvage on a cut file writes the intact file's first rows, the rest
// transparent black, says how much it kept, and still fails; with nothing to
// keep it writes nothing; an intact file decodes as usual.
TEST_F(CliTest, SalvageWritesTheRowsADamagedFileStillHolds) {
  const Bytes pixels = kvz_test::pattern(40 * 30 * 4, 5);
  const Bytes intact = kvz_test::encode(5, 40, 30, pixels);
  file("intact.kv", intact);
  const std::size_t cut_at = intact.size() * 3 / 4;
  file("cut.kv", Bytes(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(cut_at)));
  file("header.kv", Bytes(intact.begin(), intact.begin() + 10));
  ASSERT_EQ(kvz("decode intact.kv -o intact.png").status, 0);
  const Png whole = read_png(read_file(dir_ / "intact.png"));

  const Result json = kvz("decode --salvage --json cut.kv -o cut.png");
  EXPECT_EQ(json.status, 1);
  const nlohmann::json report = nlohmann::json::parse(json.out);
  const auto kept = report["rows_salvaged"].get<std::uint32_t>();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 30u);
  EXPECT_EQ(report["rows"], 30);
  EXPECT_EQ(report["file"], "cut.kv");
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["output"], "cut.png");
  EXPECT_EQ(report["bytes_used"], cut_at);
  EXPECT_EQ(report["error"]["code"], "missing_literal");
  EXPECT_EQ(report["error"]["offset"], cut_at);
  EXPECT_NE(report["error"]["message"].get<std::string>().find("literal"), std::string::npos);
  const Png salvaged = read_png(read_file(dir_ / "cut.png"));
  ASSERT_EQ(salvaged.rgba.size(), whole.rgba.size());
  const auto kept_bytes = static_cast<std::ptrdiff_t>(std::size_t{kept} * 40 * 4);
  EXPECT_TRUE(std::equal(salvaged.rgba.begin(), salvaged.rgba.begin() + kept_bytes, whole.rgba.begin()));
  EXPECT_TRUE(std::all_of(salvaged.rgba.begin() + kept_bytes, salvaged.rgba.end(), [](auto b) { return b == 0; }));

  // The same in words, and as raw bytes.
  const Result text = kvz("decode --salvage cut.kv -o cut.raw");
  EXPECT_EQ(text.status, 1);
  const std::string percent = std::to_string(kept * 100 / 30);
  const std::string bytes = std::to_string(cut_at / 1000) + "," + std::to_string(cut_at % 1000 + 1000).substr(1);
  EXPECT_NE(text.err.find("kvz: cut.kv: kept " + std::to_string(kept) + " of 30 rows (" + percent +
                          " %); stopped at byte " + bytes + ": corrupt plane: "),
            std::string::npos)
      << text.err;
  const Bytes raw = read_file(dir_ / "cut.raw");
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + kept_bytes, pixels.begin()));

  const Result header_cut = kvz("decode --salvage header.kv -o header.png");
  EXPECT_EQ(header_cut.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "header.png"));
  EXPECT_NE(header_cut.err.find("kvz: header.kv: nothing to salvage, nothing written; stopped at byte 10: "),
            std::string::npos)
      << header_cut.err;

  const Result sound = kvz("decode --salvage --json intact.kv -o again.png");
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(read_file(dir_ / "again.png"), read_file(dir_ / "intact.png"));
  const nlohmann::json whole_report = nlohmann::json::parse(sound.out);
  EXPECT_EQ(whole_report["ok"], true);
  EXPECT_EQ(whole_report["rows_salvaged"], 30);
  EXPECT_FALSE(whole_report.contains("error"));

  const Result none = kvz("decode --salvage --json header.kv -o header.png");
  EXPECT_EQ(none.status, 1);
  const nlohmann::json nothing = nlohmann::json::parse(none.out);
  EXPECT_EQ(nothing["output"], nullptr);
  EXPECT_EQ(nothing["rows_salvaged"], 0);
  EXPECT_EQ(nothing["error"]["code"], "truncated_header");

  EXPECT_EQ(kvz("decode --salvage --json intact.kv -o -").status, 2);
  EXPECT_EQ(kvz("decode --salvage --legacy 16 intact.kv -o x.png").status, 2);
}

namespace {

Bytes noise_container(std::uint32_t w, std::uint32_t h) {
  Bytes pixels(std::size_t{w} * h * 4);
  std::uint32_t state = 12345;
  for (auto& b : pixels) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  Bytes container;
  EXPECT_TRUE(kvz::encode(pixels, w, h, {}, container));
  return container;
}

// The account's parts from byte 0 on, one after another: their bytes.
std::uint64_t accounted(const nlohmann::json& doc) {
  std::uint64_t at = 0;
  for (const auto& part : doc.at("account")) {
    EXPECT_EQ(part.at("offset").get<std::uint64_t>(), at) << part.dump();
    at += part.at("bytes").get<std::uint64_t>();
  }
  return at;
}

}  // namespace

TEST_F(CliTest, ExplainGivesTheAnatomyAsTextOrJsonAndTheHeatMapOfItsTiles) {
  const Bytes flat = one_colour(40, 24), noise = noise_container(40, 24);
  file("flat.kv", flat);
  file("noise.kv", noise);

  const Result text = kvz("explain noise.kv");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("header: 40x24, colour type 5"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\naccount:\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" " + std::to_string(noise.size()) + "  in all\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("         0         16  header\n"), std::string::npos) << text.out;

  for (const auto& [name, bytes] : {std::pair{"flat.kv", flat}, std::pair{"noise.kv", noise}}) {
    const Result json = kvz(std::string("explain --json ") + name);
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("file"), name);
    EXPECT_EQ(doc.at("ok"), true);
    EXPECT_EQ(doc.at("bytes_accounted").get<std::uint64_t>(), bytes.size());
    EXPECT_EQ(accounted(doc), bytes.size());
    EXPECT_EQ(doc.at("header").at("width"), 40);
    ASSERT_EQ(doc.at("planes").size(), 1u);
    EXPECT_FALSE(doc.contains("error"));
  }

  // The heat map: the picture's size and the legend's strip; flat tiles cold
  // (navy), noisy ones hot (red).
  ASSERT_EQ(kvz("explain flat.kv --heatmap flat.png").status, 0);
  ASSERT_EQ(kvz("explain noise.kv --heatmap noise.png").status, 0);
  const Png cold = read_png(read_file(dir_ / "flat.png")), hot = read_png(read_file(dir_ / "noise.png"));
  ASSERT_EQ(cold.width, 40u);
  ASSERT_EQ(cold.height, 24u + 14u);
  ASSERT_EQ(hot.width, 40u);
  ASSERT_EQ(hot.height, 24u + 14u);
  for (const std::size_t pixel : {std::size_t{0}, std::size_t{40 * 12 + 20}, std::size_t{40 * 24 - 1}}) {
    const std::uint8_t* c = &cold.rgba[4 * pixel];
    const std::uint8_t* h = &hot.rgba[4 * pixel];
    EXPECT_LT(c[0], 16) << pixel;
    EXPECT_GE(c[2], 90) << pixel;
    EXPECT_GE(h[0], 200) << pixel;
    EXPECT_LT(h[2], 64) << pixel;
  }
  // The scale runs from cold at the left to hot at the right.
  const std::uint8_t* left = &hot.rgba[4 * (40 * 25)];
  const std::uint8_t* right = &hot.rgba[4 * (40 * 26 - 1)];
  EXPECT_GT(left[2], left[0]);
  EXPECT_GT(right[0], right[2]);

  // It replaces a file only with -f, never the input, and is a PNG.
  const Bytes before = read_file(dir_ / "flat.png");
  const Result kept = kvz("explain noise.kv --heatmap flat.png");
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "kvz: flat.png: exists (use -f to overwrite)\n");
  EXPECT_EQ(read_file(dir_ / "flat.png"), before);
  ASSERT_EQ(kvz("explain noise.kv --heatmap flat.png -f").status, 0);
  EXPECT_EQ(read_file(dir_ / "flat.png"), read_file(dir_ / "noise.png"));
  fs::copy_file(dir_ / "noise.kv", dir_ / "noise_kv.png");
  EXPECT_EQ(kvz("explain noise_kv.png --heatmap noise_kv.png -f").status, 1);
  EXPECT_EQ(read_file(dir_ / "noise_kv.png"), noise);
  EXPECT_EQ(kvz("explain noise.kv --heatmap heat.ppm").status, 2);
}

TEST_F(CliTest, ExplainReportsARefusalWithWhatItReadBeforeIt) {
  Bytes cut = one_colour(40, 24);
  cut.resize(cut.size() - 3);
  file("cut.kv", cut);
  file("corrupt.kv", kCorrupt);
  for (const auto& [name, bytes, code] :
       {std::tuple{"cut.kv", cut, "missing_run_code"}, std::tuple{"corrupt.kv", kCorrupt, "bad_magic"}}) {
    SCOPED_TRACE(name);
    const Result json = kvz(std::string("explain --json ") + name + " --heatmap heat.png");
    EXPECT_EQ(json.status, 1);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("error").at("code"), code);
    EXPECT_TRUE(doc.at("error").at("offset").is_number());
    EXPECT_EQ(doc.at("bytes_accounted").get<std::uint64_t>(), bytes.size());
    EXPECT_EQ(accounted(doc), bytes.size());
    EXPECT_FALSE(fs::exists(dir_ / "heat.png"));
    const Result text = kvz(std::string("explain ") + name);
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find(std::string("\nrefused: ") + code), std::string::npos) << text.out;
  }
}
