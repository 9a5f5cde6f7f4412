// SPDX-License-Identifier: MIT
#include "decode_set.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/bytes.h"
#include "codec/plane_codec.h"
#include "codec/second_stage.h"
#include "header/decoder_info.h"
#include "kvz/decode.h"
#include "kvz/encode.h"

namespace kvz_bench {
namespace {

// QOI's decoder allocates its output; it is pointed at the caller's buffer
// instead, so that it is measured like the others, without an allocation.
std::uint8_t* qoi_target = nullptr;
// Set together with qoi_target by decode() around one qoi_decode call. Both are plain globals, so
// QOI images must be decoded by one thread at a time.
std::size_t qoi_target_size = 0;

// Hands out the caller's buffer while a target is set and large enough. Otherwise it falls back to
// the heap, which is the path qoi_encode takes in prepare(), where no target is set.
void* qoi_allocate(std::size_t size) {
  if (qoi_target != nullptr && size <= qoi_target_size) return qoi_target;
  return std::malloc(size);
}

// The caller's buffer was not allocated here and must not reach free.
void qoi_release(void* p) {
  if (p != qoi_target) std::free(p);
}

}  // namespace
}  // namespace kvz_bench

// qoi.h falls back to malloc and free unless these macros exist when it is included. That is why
// the namespace is closed after the two functions and opened again below the include.
#define QOI_MALLOC(size) kvz_bench::qoi_allocate(size)
#define QOI_FREE(p) kvz_bench::qoi_release(p)
#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace kvz_bench {
namespace {

// codec_name() indexes this table with the enum value, so the order has to follow Codec. The
// assertion below compares only the lengths and would not notice two swapped names.
constexpr const char* kNames[] = {"kvz_ct5_pm2", "kvz_ct5_pm1", "kvz_ct1_pm2", "kvz_ct1_pm1",
                                  "first_stage_pm1", "first_stage_pm2", "second_stage", "second_stage_baseline", "second_stage_walk", "spng",
                                  "qoi", "webp", "memcpy", "memset"};
static_assert(std::size(kNames) == std::size(kCodecs));

// What memcpy copies from: as large as the largest image prepared for it.
// Images may be prepared on several threads.
std::mutex copy_source_mutex;
// prepare() grows this under the mutex, but decode() reads it without locking, so all preparing
// has to be over before a memcpy run starts.
std::vector<std::uint8_t>& copy_source() {
  static std::vector<std::uint8_t> source;
  return source;
}

// Throws on every call, so code after a failed check can rely on the condition. The image name
// goes into the text because callers print only what().
void fail(const Coded& image, const std::string& what) {
  throw std::runtime_error(image.name + ": " + what);
}

bool uses(std::span<const Codec> codecs, std::initializer_list<Codec> any) {
  return std::any_of(codecs.begin(), codecs.end(),
                     [&](Codec c) { return std::find(any.begin(), any.end(), c) != any.end(); });
}

// Index into Coded::kvz. The single-stage codecs share the colour type 5 containers: slot 1 for
// the first stage on a mode 1 plane, slot 0 for whatever starts from a mode 2 plane. Codecs
// without a container get -1, which must not be used as an index.
int kvz_slot(Codec codec) {
  switch (codec) {
    case Codec::kvz_ct5_pm2: return 0;
    case Codec::kvz_ct5_pm1: return 1;
    case Codec::kvz_ct1_pm2: return 2;
    case Codec::kvz_ct1_pm1: return 3;
    case Codec::first_stage_pm1: return 1;
    case Codec::first_stage_pm2:
    case Codec::second_stage:
    case Codec::second_stage_baseline:
    case Codec::second_stage_walk: return 0;
    default: return -1;
  }
}

// The frame as the container holds it: blue, green, red (and alpha for colour type 5).
std::vector<std::uint8_t> frame_of(const Rgba& rgba, int bytes_per_pixel) {
  std::vector<std::uint8_t> frame;
  frame.reserve(rgba.pixels.size() / 4 * bytes_per_pixel);
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    frame.insert(frame.end(), {rgba.pixels[i + 2], rgba.pixels[i + 1], rgba.pixels[i]});
    if (bytes_per_pixel == 4) frame.push_back(rgba.pixels[i + 3]);
  }
  return frame;
}

std::vector<std::uint8_t> kvz_container(const Coded& image, const std::vector<std::uint8_t>& frame,
                                        std::uint32_t color_type, kvz::PlaneMode mode) {
  kvz::EncodeOptions options;
  options.colour_type = color_type;
  options.colour_plane = mode;
  std::vector<std::uint8_t> container;
  if (kvz::Status s = kvz::encode(frame, image.width, image.height, options, container); !s) {
    fail(image, "kvz encode: " + s.message());
  }
  // Each container is decoded and compared once here, outside the timed loops, so that no speed is
  // reported for a stream that gives back other pixels.
  kvz::Image back;
  if (kvz::Status s = kvz::decode(container, back); !s) fail(image, "kvz decode: " + s.message());
  if (back.pixels != frame) fail(image, "kvz container does not decode back to the image");
  return container;
}

// Where the plane stream of a single-plane container starts; it must be in plane mode `mode`.
std::int32_t header_of(const Coded& image, const std::vector<std::uint8_t>& container, std::int32_t mode) {
  KVZns::DecoderInfo info;
  // A result of 0 means the header was not accepted. Raw planes are refused too, since the
  // single-stage codecs need a coded stream to work on.
  if (kvz::detail::TevraDecCommon_QGetDecoderInfo(container, info) == 0 || info.ColorPlaneMode != mode ||
      info.IsRaw != 0) {
    fail(image, "container without a coded plane in mode " + std::to_string(mode));
  }
  return info.HeaderSize;
}

// A view into the image's own container, so it is valid only while the image lives unchanged. The
// header length was measured on slot 0 in prepare() and is used for slot 1 as well.
std::span<const std::uint8_t> plane_of(const Coded& image, Codec codec) {
  return std::span(image.kvz[kvz_slot(codec)]).subspan(image.ct5_header);
}

std::int32_t pixels_of(const Coded& image) {
  return static_cast<std::int32_t>(image.width * image.height);
}

}  // namespace

const char* codec_name(Codec codec) { return kNames[static_cast<int>(codec)]; }

Codec codec_named(const std::string& name) {
  for (const Codec c : kCodecs) {
    if (name == codec_name(c)) return c;
  }
  throw std::invalid_argument("no codec named " + name);
}

// Passes the file's own bytes on, so that spng is timed on the PNG as gathered rather than on one
// encoded again. They are moved only after decoding has read them.
Coded prepare(const std::filesystem::path& path, std::span<const Codec> codecs) {
  std::vector<std::uint8_t> png = read_file(path.string());
  const Rgba rgba = decode_png(png);
  return prepare(path.filename().string(), rgba, std::move(png), codecs);
}

// Codes the image just for the groups of codecs that the list names, since encoding and checking
// cost far more than one decode. Any failure throws with the image's name.
Coded prepare(const std::string& name, const Rgba& rgba, std::vector<std::uint8_t> png,
              std::span<const Codec> codecs) {
  Coded image;
  image.name = name;
  // A made-up image comes without PNG bytes and is encoded only when spng is asked for.
  image.png = png.empty() && uses(codecs, {Codec::spng}) ? encode_png(rgba) : std::move(png);
  image.width = rgba.width;
  image.height = rgba.height;

  if (uses(codecs, {Codec::qoi})) {
    // Four channels in and out: on an opaque image the coding is the same as with three.
    const qoi_desc desc{rgba.width, rgba.height, 4, QOI_SRGB};
    int length = 0;
    void* qoi = qoi_encode(rgba.pixels.data(), &desc, &length);
    if (qoi == nullptr) fail(image, "qoi encode");
    image.qoi.assign(static_cast<std::uint8_t*>(qoi), static_cast<std::uint8_t*>(qoi) + length);
    // Plain free fits, because no QOI target is set here and qoi_allocate therefore took the
    // buffer from malloc.
    std::free(qoi);
  }
  if (uses(codecs, {Codec::webp})) {
    std::uint8_t* webp = nullptr;
    const std::size_t length = WebPEncodeLosslessRGBA(rgba.pixels.data(), static_cast<int>(rgba.width),
                                                      static_cast<int>(rgba.height),
                                                      static_cast<int>(4 * rgba.width), &webp);
    if (length == 0) fail(image, "webp encode");
    image.webp.assign(webp, webp + length);
    WebPFree(webp);
  }
  if (uses(codecs, {Codec::kvz_ct5_pm2, Codec::kvz_ct5_pm1, Codec::first_stage_pm1,
                    Codec::first_stage_pm2, Codec::second_stage})) {
    const std::vector<std::uint8_t> frame = frame_of(rgba, 4);
    image.kvz[0] = kvz_container(image, frame, 5, kvz::PlaneMode::second_stage);
    image.kvz[1] = kvz_container(image, frame, 5, kvz::PlaneMode::first_stage);
    image.ct5_header = static_cast<std::size_t>(header_of(image, image.kvz[0], 2));
    header_of(image, image.kvz[1], 1);  // the same header layout, in plane mode 1
    const auto plane = std::span(image.kvz[0]).subspan(image.ct5_header);
    // The plane stream begins with the size of the second stage's output as four little-endian
    // bytes: 00 10 00 00 gives 4096. What is decoded into this buffer is the first stage's stream,
    // kept so that first_stage_pm2 can be timed without the second stage.
    image.rebuilt.resize(kvz::detail::load_le32(plane.data()));
    if (kvz::detail::KV_WCodec_2nd_decode(plane, image.rebuilt) < 0) fail(image, "second stage refused");
  }
  if (uses(codecs, {Codec::kvz_ct1_pm2, Codec::kvz_ct1_pm1})) {
    const std::vector<std::uint8_t> frame = frame_of(rgba, 3);
    image.kvz[2] = kvz_container(image, frame, 1, kvz::PlaneMode::second_stage);
    image.kvz[3] = kvz_container(image, frame, 1, kvz::PlaneMode::first_stage);
  }
  if (uses(codecs, {Codec::memcpy})) {
    const std::lock_guard lock(copy_source_mutex);
    // The source only ever grows, so one buffer serves every image, whatever the order in which
    // the threads arrive.
    if (copy_source().size() < rgba.pixels.size()) copy_source().assign(rgba.pixels.size(), 0x5a);
  }
  return image;
}

// Runs task(i) once for each i below count, unless one throws. Calls overlap and come in no fixed
// order, so a task may write only to what belongs to its own index or is locked.
void run_on_a_few_threads(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  auto work = [&] {
    // The atomic increment gives each index to one thread. After a failure no new index is
    // started, but tasks already running finish.
    for (std::size_t i; !failed && (i = next++) < count;) {
      try {
        task(i);
      } catch (...) {
        // Only the first thread to flip the flag stores its exception; later ones are dropped. The
        // joins below come before the read, so error needs no lock.
        if (!failed.exchange(true)) error = std::current_exception();
      }
    }
  };
  // Half the hardware threads, between 1 and 8: 12 give 6 and 32 give 8. The lower bound also
  // covers a reported count of 0, which means unknown.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(error);
}

// Also the figure that byte rates are computed from. The second stage produces the first stage's
// stream and not pixels, so its codecs count the size of that stream.
std::size_t output_bytes(const Coded& image, Codec codec) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  switch (codec) {
    case Codec::kvz_ct1_pm2:
    case Codec::kvz_ct1_pm1: return 3 * pixels;
    case Codec::second_stage:
    case Codec::second_stage_baseline:
    case Codec::second_stage_walk: return image.rebuilt.size();
    default: return 4 * pixels;
  }
}

void decode(const Coded& image, Codec codec, std::span<std::uint8_t> out, kvz::Decoder* decoder) {
  const std::size_t n = output_bytes(image, codec);
  if (out.size() < n) fail(image, "output buffer too small");
  // Callers pass one buffer fit for their largest image, so it is cut to what this image needs.
  out = out.first(n);
  switch (codec) {
    case Codec::kvz_ct5_pm2:
    case Codec::kvz_ct5_pm1:
    case Codec::kvz_ct1_pm2:
    case Codec::kvz_ct1_pm1:
      // With a Decoder its work memory is kept from call to call; without one the one-shot call is
      // measured.
      if (kvz::Status s = decoder ? decoder->decode_into(image.kvz[kvz_slot(codec)], out)
                                  : kvz::decode_into(image.kvz[kvz_slot(codec)], out);
          !s) {
        fail(image, s.message());
      }
      return;
    case Codec::first_stage_pm1:
      if (kvz::detail::KV_WCodec_1st_decode(plane_of(image, codec), out, pixels_of(image), 4) < 0) {
        fail(image, "first stage refused");
      }
      return;
    case Codec::first_stage_pm2:
      // Starts from the stream that prepare() rebuilt, so the second stage's time is left out.
      if (kvz::detail::KV_WCodec_1st_decode(image.rebuilt, out, pixels_of(image), 4) < 0) {
        fail(image, "first stage refused");
      }
      return;
    case Codec::second_stage:
    case Codec::second_stage_baseline: {
      // Both cases run the same decoder on the same plane and differ only in the block kernel,
      // which makes their times comparable.
      const auto kernel = codec == Codec::second_stage ? kvz::detail::best_block_kernel() : kvz::detail::BlockKernel::baseline;
      if (kvz::detail::KV_WCodec_2nd_decode(plane_of(image, codec), out, nullptr, kernel) < 0) {
        fail(image, "second stage refused");
      }
      return;
    }
    case Codec::second_stage_walk: {
      kvz::detail::SecondStage stage;
      std::uint8_t head[16];
      if (!stage.open(plane_of(image, codec), out.size(), nullptr) || !stage.first_block(head)) {
        fail(image, "second stage refused");
      }
      // first_block() has already taken one block of 16 bytes, hence the minus one: a size of 4096
      // is 256 blocks, of which 255 are walked.
      stage.walk_blocks(stage.size() / 16 - 1);
      out[0] = static_cast<std::uint8_t>(stage.state().bit);  // where the walk ended, so that it is done
      return;
    }
    case Codec::spng:
      decode_png_into(image.png, out);
      return;
    case Codec::qoi: {
      qoi_target = out.data();
      qoi_target_size = out.size();
      qoi_desc desc;
      void* decoded = qoi_decode(image.qoi.data(), static_cast<int>(image.qoi.size()), &desc, 4);
      // Cleared before the check, so that a throw cannot leave the globals pointing at a buffer
      // the caller may release.
      qoi_target = nullptr;
      // Catches a null result as well as output that went to the heap instead of the caller's
      // buffer.
      if (decoded != out.data()) fail(image, "qoi decode");
      return;
    }
    case Codec::webp:
      if (WebPDecodeRGBAInto(image.webp.data(), image.webp.size(), out.data(), out.size(),
                             static_cast<int>(4 * image.width)) == nullptr) {
        fail(image, "webp decode");
      }
      return;
    case Codec::memcpy:
      std::memcpy(out.data(), copy_source().data(), n);
      return;
    case Codec::memset:
      std::memset(out.data(), 0x5a, n);
      return;
  }
}

}  // namespace kvz_bench
