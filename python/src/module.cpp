// SPDX-License-Identifier: MIT
// kvz._kvz: the C++ library for Python. The package kvz (kvz/__init__.py)
// wraps these calls; their documentation is there and in kvz/_kvz.pyi.
//
// Every decode and encode releases the GIL while the library works: the input
// stays exported (a Py_buffer) and the output is a fresh object that no other
// thread can see yet.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvz/kvz.h"

namespace py = pybind11;

namespace {

// Both pointers stay null until the module's init function creates the types. Each then keeps the
// reference that creation returned, separate from the one the module attribute holds, so the type
// outlives even a deletion of the attribute from the module.
PyObject* decode_error_type = nullptr;
PyObject* encode_error_type = nullptr;

// A refusal, raised in Python as kvz.DecodeError or, from the encoder, kvz.EncodeError.
struct Refused {
  // The status travels whole, so that the translator registered at module init can copy its code,
  // offset and message onto the Python exception.
  kvz::Status status;
  // Borrowed: one of the two globals above, so nothing here counts a reference.
  PyObject* type;
};

// The bytes of any contiguous buffer (bytes, bytearray, memoryview, array),
// held for as long as this lives.
class Input {
 public:
  // The exporter itself refuses a buffer with gaps, such as a memoryview with a step of 2, and its
  // Python error is passed on. When this throws, the destructor does not run, so a view that was
  // never filled is not released.
  explicit Input(const py::object& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  }
  // A copy would release the same view a second time.
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  // Needs the GIL. The callers declare their Input outside the block that releases it, so the GIL
  // is held again by the time this runs.
  ~Input() { PyBuffer_Release(&view_); }

  // The length is in bytes, not items: an array of 10 four-byte integers gives a span of 40. The
  // span is valid only while this Input lives.
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// The default argument is evaluated at each call, so it picks up the type that module init stored,
// not the initial null. The callers use this after the GIL is back, as raising the Python
// exception needs it.
void check(const kvz::Status& status, PyObject* type = decode_error_type) {
  if (!status) throw Refused{status, type};
}

// A new bytearray of `size` bytes for a decode to fill.
py::bytearray new_bytearray(std::size_t size) {
  PyObject* array = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (array == nullptr) throw py::error_already_set();
  // The call above returned a new reference; stealing takes it over without counting it twice.
  return py::reinterpret_steal<py::bytearray>(array);
}

// The span owns nothing: it holds as long as the bytearray lives and is not resized.
std::span<std::uint8_t> bytes_of(py::bytearray& array) {
  return {reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(array.ptr())),
          static_cast<std::size_t>(PyByteArray_GET_SIZE(array.ptr()))};
}

// None from Python arrives as an empty optional and becomes the library's defaults. The result is
// a copy, so a Limits object changed in Python during a call does not affect that call.
kvz::Limits limits_or_default(const std::optional<kvz::Limits>& limits) { return limits.value_or(kvz::Limits{}); }

kvz::Header probe(const py::object& data, const std::optional<kvz::Limits>& limits) {
  const Input input(data);
  kvz::Header header;
  kvz::Status status;
  {
    // No Python object may be touched inside this block: it works on the exported bytes and on C++
    // locals. The status is declared outside so that it can be checked once the GIL is held again.
    py::gil_scoped_release released;
    status = kvz::probe(input.bytes(), header, limits_or_default(limits));
  }
  check(status);
  return header;
}

py::tuple decode(const py::object& data, const std::optional<kvz::Limits>& limits) {
  const Input input(data);
  const kvz::Limits l = limits_or_default(limits);
  kvz::Header header;
  // The header gives the output's size, and a refusal here comes before the output is allocated. A
  // 100 x 50 frame of 4-byte pixels, for example, leads to a bytearray of 20,000 bytes.
  check(kvz::probe(input.bytes(), header, l));
  py::bytearray pixels = new_bytearray(static_cast<std::size_t>(header.decoded_size()));
  // Taken while the GIL is still held, because it reads the Python object; the decode below then
  // needs only the raw span.
  const std::span<std::uint8_t> out = bytes_of(pixels);
  kvz::Status status;
  {
    py::gil_scoped_release released;
    status = kvz::decode_into(input.bytes(), out, l);
  }
  // A refusal throws here, and the partly filled bytearray is freed with the stack frame.
  check(status);
  return py::make_tuple(header, pixels);
}

// A salvage: the header, the pixels, and the report's rows_salvaged, rows,
// bytes_used and refusal (code, offset, message); raises DecodeError when no
// row is kept.
py::tuple salvage(const py::object& data, const std::optional<kvz::Limits>& limits) {
  const Input input(data);
  kvz::Image image;
  kvz::SalvageReport report;
  {
    // The status that decode returns is dropped on purpose: the report carries the refusal, and a
    // refusal does not end the call as long as some rows were kept.
    py::gil_scoped_release released;
    (void)kvz::decode(input.bytes(), image, report, limits_or_default(limits));
  }
  // With rows kept, the refusal goes back as data in the tuple instead of being raised. With none
  // kept, check still lets an ok status through, so only a real refusal raises.
  if (report.rows_salvaged == 0) check(report.refusal);
  // The library allocated the pixels itself, so they are copied into a Python object; for that
  // moment both copies are in memory.
  py::bytearray pixels = new_bytearray(image.pixels.size());
  std::memcpy(bytes_of(pixels).data(), image.pixels.data(), image.pixels.size());
  const kvz::Status& refusal = report.refusal;
  return py::make_tuple(image.header, pixels, report.rows_salvaged, report.rows, report.bytes_used, refusal.code(),
                        refusal.offset(), refusal.message());
}

py::tuple decode_legacy(const py::object& data, kvz::LegacyLayout layout, const std::optional<kvz::Limits>& limits) {
  const Input input(data);
  const kvz::Limits l = limits_or_default(limits);
  kvz::LegacyImage image;
  // Fills in only what sizes the output: the width, height and bytes per pixel used below.
  check(kvz::probe_legacy(input.bytes(), layout, image, l));
  // Widening the first factor makes the whole product a std::size_t. On a 64-bit build 70,000 x
  // 70,000 x 4 comes to 19,600,000,000, which 32-bit arithmetic would wrap.
  const std::size_t size = std::size_t{image.width} * image.height * image.bytes_per_pixel;
  // The decoder is handed the slack after the image as part of its output span. The resize below
  // cuts it off, so Python gets exactly `size` bytes; `out` must not be used after that.
  py::bytearray pixels = new_bytearray(size + kvz::kLegacySlackBytes);
  const std::span<std::uint8_t> out = bytes_of(pixels);
  kvz::Status status;
  {
    py::gil_scoped_release released;
    status = kvz::decode_legacy_into(input.bytes(), layout, out, l);
  }
  check(status);
  // A shrink this small keeps the bytearray's memory where it is.
  if (PyByteArray_Resize(pixels.ptr(), static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
  return py::make_tuple(image.width, image.height, image.bytes_per_pixel, pixels);
}

kvz::Header probe_header(const py::object& head, std::uint64_t container_size,
                         const std::optional<kvz::Limits>& limits) {
  const Input input(head);
  kvz::Header header;
  // The expected size of the whole container comes from the caller, since `head` holds only its
  // start. The GIL is kept, as no frame data is read.
  check(kvz::probe_header(input.bytes(), container_size, header, limits_or_default(limits)));
  return header;
}

py::bytes encode(const py::object& pixels, std::uint32_t width, std::uint32_t height, std::uint32_t colour_type,
                 kvz::Level level, kvz::PlaneMode colour_plane, kvz::PlaneMode alpha_plane) {
  const Input input(pixels);
  // Options not set here keep the defaults of EncodeOptions.
  kvz::EncodeOptions options;
  options.colour_type = colour_type;
  options.level = level;
  options.colour_plane = colour_plane;
  options.alpha_plane = alpha_plane;
  std::vector<std::uint8_t> container;
  kvz::Status status;
  {
    py::gil_scoped_release released;
    status = kvz::encode(input.bytes(), width, height, options, container);
  }
  // Names the encoder's type explicitly; the default would raise kvz.DecodeError.
  check(status, encode_error_type);
  // A bytes object cannot adopt the vector's memory, so the container is copied.
  return py::bytes(reinterpret_cast<const char*>(container.data()), container.size());
}

kvz::PixelLayout layout_of(std::uint32_t colour_type) {
  const auto layout = kvz::layout_of_colour_type(colour_type);
  // A plain ValueError without code or offset, since there is no Status behind it: 8 gives "colour
  // type 8 is not 0 to 7".
  if (!layout) throw py::value_error("colour type " + std::to_string(colour_type) + " is not 0 to 7");
  return *layout;
}

// One conversion of kvz/pixels.h: `pixel_size` input bytes a pixel to
// `out_size` output bytes a pixel, over whole pixels.
template <std::size_t (*convert)(std::span<const std::uint8_t>, kvz::PixelLayout, kvz::PixelMeaning,
                                 std::span<std::uint8_t>) noexcept>
py::bytearray converted(const py::object& data, kvz::PixelLayout layout, kvz::PixelMeaning meaning,
                        std::size_t pixel_size, std::size_t out_size) {
  const Input input(data);
  // The library would convert the whole pixels and ignore a remainder. Here 10 bytes of 3-byte
  // pixels raise an error instead of losing the last byte unnoticed.
  if (input.bytes().size() % pixel_size != 0) {
    throw py::value_error(std::to_string(input.bytes().size()) + " bytes are not whole pixels of " +
                          std::to_string(pixel_size) + " bytes");
  }
  const std::size_t count = input.bytes().size() / pixel_size;
  // Sized for exactly `count` pixels: 12 bytes of 3-byte pixels are 4 pixels, and 16 bytes as
  // RGBA. Both spans then hold the same number of pixels, which is why the count that convert
  // returns is not looked at.
  py::bytearray out = new_bytearray(count * out_size);
  const std::span<std::uint8_t> to = bytes_of(out);
  {
    py::gil_scoped_release released;
    convert(input.bytes(), layout, meaning, to);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_kvz, m) {
  m.doc() = "The kvz library's calls; use the package kvz.";
  m.attr("__version__") = KVZ_VERSION_STRING;

  // The translator below turns a status code into this enum, so it has to be registered for a
  // refusal to be raised with its code.
  py::enum_<kvz::Error> error(m, "Error", "Why kvz refused an input or an argument.");
// Expands once per entry of the library's error list, so a code added there appears in Python
// without a change here. The entry bad_magic becomes Error.bad_magic, with its description as the
// docstring.
#define KVZ_PY_ERROR(name, NAME, description) error.value(#name, kvz::Error::name, description);
  KVZ_ERRORS(KVZ_PY_ERROR)
#undef KVZ_PY_ERROR

  decode_error_type = PyErr_NewExceptionWithDoc(
      "kvz.DecodeError", "kvz refused the input: code (kvz.Error), offset (the input's byte, -1 for none), message.",
      PyExc_ValueError, nullptr);
  // The handle only borrows; setting the attribute takes a reference of its own. Both exception
  // types derive from ValueError, so `except ValueError` catches them too.
  m.attr("DecodeError") = py::handle(decode_error_type);
  encode_error_type = PyErr_NewExceptionWithDoc(
      "kvz.EncodeError", "kvz refused to encode the pixels: code (kvz.Error), offset (always -1), message.",
      PyExc_ValueError, nullptr);
  m.attr("EncodeError") = py::handle(encode_error_type);
  // Only Refused is handled here. Any other exception leaves the lambda again when rethrown, and
  // pybind11 passes it on to its other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Refused& e) {
      py::object exception =
          py::reinterpret_steal<py::object>(PyObject_CallFunction(e.type, "s", e.status.message().c_str()));
      // Creating the instance failed and has already set a Python error, which is then the one
      // raised.
      if (!exception) return;
      exception.attr("code") = e.status.code();
      exception.attr("offset") = e.status.offset();
      exception.attr("message") = e.status.message();
      // Raises the prepared instance itself, so the three attributes set above reach the caller.
      PyErr_SetObject(e.type, exception.ptr());
    }
  });

  // The underscore is there because `default` is a keyword in C++; Python sees Level.default.
  py::enum_<kvz::Level>(m, "Level")
      .value("fast", kvz::Level::fast)
      .value("default", kvz::Level::default_)
      .value("best", kvz::Level::best);
  py::enum_<kvz::PlaneMode>(m, "PlaneMode")
      .value("automatic", kvz::PlaneMode::automatic)
      .value("first_stage", kvz::PlaneMode::first_stage)
      .value("second_stage", kvz::PlaneMode::second_stage);
  py::enum_<kvz::LegacyLayout>(m, "LegacyLayout")
      .value("header16", kvz::LegacyLayout::header16)
      .value("header12", kvz::LegacyLayout::header12);
  py::enum_<kvz::PixelLayout>(m, "PixelLayout")
      .value("colour16", kvz::PixelLayout::colour16)
      .value("colour16_alpha", kvz::PixelLayout::colour16_alpha)
      .value("alpha_colour16", kvz::PixelLayout::alpha_colour16)
      .value("bytes3", kvz::PixelLayout::bytes3)
      .value("bytes4", kvz::PixelLayout::bytes4);

  // The Python defaults are read from a default-constructed Limits, so they follow the library's
  // values. They are converted to Python objects while the constructor is being defined, so this
  // local need not outlive the function.
  const kvz::Limits defaults;
  py::class_<kvz::Limits>(m, "Limits", "What one call may take; a refusal for a bound names its figures.")
      .def(py::init([](std::uint64_t max_memory_bytes, std::uint64_t max_expansion, std::uint64_t expansion_floor) {
             // The values are assigned by position, in the order the struct declares its fields.
             // All three have the same type, so a swapped pair would compile without complaint.
             return kvz::Limits{max_memory_bytes, max_expansion, expansion_floor};
           }),
           py::arg("max_memory_bytes") = defaults.max_memory_bytes, py::arg("max_expansion") = defaults.max_expansion,
           py::arg("expansion_floor") = defaults.expansion_floor)
      .def_readwrite("max_memory_bytes", &kvz::Limits::max_memory_bytes,
                     "Everything one call holds at once (output, work and temporary buffers), in bytes.")
      .def_readwrite("max_expansion", &kvz::Limits::max_expansion, "Decoded bytes per byte of input.")
      .def_readwrite("expansion_floor", &kvz::Limits::expansion_floor,
                     "Decoded bytes always allowed, whatever the input's size.");

  py::class_<KVZns::ImageInfo>(m, "ImageInfo")
      .def_readonly("Width", &KVZns::ImageInfo::Width)
      .def_readonly("Height", &KVZns::ImageInfo::Height)
      .def_readonly("BitsPerPixel", &KVZns::ImageInfo::BitsPerPixel)
      .def_readonly("HasAlpha", &KVZns::ImageInfo::HasAlpha)
      .def_readonly("ColorType", &KVZns::ImageInfo::ColorType);
  py::class_<KVZns::VersionInfo>(m, "VersionInfo")
      .def_readonly("VersionHeaderSize", &KVZns::VersionInfo::VersionHeaderSize)
      .def_readonly("Version", &KVZns::VersionInfo::Version)
      .def_readonly("IsMultiFrame", &KVZns::VersionInfo::IsMultiFrame)
      .def_readonly("Reserved4", &KVZns::VersionInfo::Reserved4)
      .def_readonly("Reserved5", &KVZns::VersionInfo::Reserved5)
      .def_readonly("Byte5Bit7", &KVZns::VersionInfo::Byte5Bit7)
      .def_readonly("Byte4Bits0to4", &KVZns::VersionInfo::Byte4Bits0to4)
      .def_readonly("Reserved8", &KVZns::VersionInfo::Reserved8)
      .def_readonly("Reserved9", &KVZns::VersionInfo::Reserved9);
  // Image and Version are exposed as views into the record that keep their parent alive, and they
  // need the two classes registered above to convert.
  py::class_<KVZns::DecoderInfo>(m, "DecoderInfo")
      .def_readonly("Image", &KVZns::DecoderInfo::Image)
      .def_readonly("HeaderSize", &KVZns::DecoderInfo::HeaderSize)
      .def_readonly("AlphaPlaneOffset", &KVZns::DecoderInfo::AlphaPlaneOffset)
      .def_readonly("IsAnimated", &KVZns::DecoderInfo::IsAnimated)
      .def_readonly("IsRaw", &KVZns::DecoderInfo::IsRaw)
      .def_readonly("Byte4Bit6", &KVZns::DecoderInfo::Byte4Bit6)
      .def_readonly("AnimationBit", &KVZns::DecoderInfo::AnimationBit)
      .def_readonly("Byte4Bits0to4", &KVZns::DecoderInfo::Byte4Bits0to4)
      .def_readonly("FrameCount", &KVZns::DecoderInfo::FrameCount)
      .def_readonly("AnimWord18", &KVZns::DecoderInfo::AnimWord18)
      .def_readonly("AnimWord20", &KVZns::DecoderInfo::AnimWord20)
      .def_readonly("AnimByte22", &KVZns::DecoderInfo::AnimByte22)
      .def_readonly("Byte5Bits0to2", &KVZns::DecoderInfo::Byte5Bits0to2)
      .def_readonly("Version", &KVZns::DecoderInfo::Version)
      .def_readonly("ColorPlaneMode", &KVZns::DecoderInfo::ColorPlaneMode)
      .def_readonly("AlphaPlaneMode", &KVZns::DecoderInfo::AlphaPlaneMode);

  // Read-only in Python. The record stores the alpha flag and header size as plain fields, so
  // lambdas fetch them, the flag turned into a bool.
  py::class_<kvz::Header>(m, "Header", "A container's header, as probing reads it.")
      .def_readonly("info", &kvz::Header::info, "Every field of the header record.")
      .def_property_readonly("decoded_size", &kvz::Header::decoded_size,
                             "The bytes a decode gives: W x H x bytes a pixel.")
      .def_property_readonly("width", &kvz::Header::width)
      .def_property_readonly("height", &kvz::Header::height)
      .def_property_readonly("colour_type", &kvz::Header::colour_type)
      .def_property_readonly("bytes_per_pixel", &kvz::Header::bytes_per_pixel)
      .def_property_readonly("has_alpha", [](const kvz::Header& h) { return h.info.Image.HasAlpha != 0; })
      .def_property_readonly("header_size", [](const kvz::Header& h) { return h.info.HeaderSize; })
      .def("__repr__", [](const kvz::Header& h) {
        return "<kvz.Header " + std::to_string(h.width()) + " x " + std::to_string(h.height()) + ", colour type " +
               std::to_string(h.colour_type()) + ">";
      });

  m.def("probe", &probe, py::arg("data"), py::arg("limits") = py::none(),
        "Reads the header of a container (any contiguous buffer) and checks, without decoding, that its bytes\n"
        "could decode to its size under the limits. Returns the Header; raises DecodeError otherwise.");
  m.attr("MAX_HEADER_BYTES") = kvz::kMaxHeaderBytes;
  m.def("probe_header", &probe_header, py::arg("head"), py::arg("container_size"), py::arg("limits") = py::none(),
        "For a container read from a file: reads the header from `head`, the container's first bytes (its whole\n"
        "header; MAX_HEADER_BYTES are enough), of a container of `container_size` bytes, and checks what needs no\n"
        "frame data: the expansion limit, and the container with its decoded bytes against the memory limit.\n"
        "Returns the Header; raises DecodeError otherwise. probe and decode check the rest.");
  m.def("decode", &decode, py::arg("data"), py::arg("limits") = py::none());
  m.def("salvage", &salvage, py::arg("data"), py::arg("limits") = py::none());
  m.def("decode_legacy", &decode_legacy, py::arg("data"), py::arg("layout"), py::arg("limits") = py::none());
  // No argument has a default here, so a caller must pass all seven.
  m.def("encode", &encode, py::arg("pixels"), py::arg("width"), py::arg("height"), py::arg("colour_type"),
        py::arg("level"), py::arg("colour_plane"), py::arg("alpha_plane"));

  m.def("layout_of_colour_type", &layout_of, py::arg("colour_type"));
  m.def("bytes_per_pixel", [](kvz::PixelLayout layout) { return kvz::bytes_per_pixel(layout); });
  m.def("has_alpha", [](kvz::PixelLayout layout) { return kvz::has_alpha(layout); });
  m.def(
      "to_rgb8",
      [](const py::object& pixels, kvz::PixelLayout layout, bool rgb_order, bool rgb555) {
        // The last argument must match what to_rgb8 writes per pixel: a 16-bit colour with alpha
        // goes from 3 bytes to 4, three colour bytes stay 3. The braces fill PixelMeaning in its
        // field order.
        return converted<kvz::to_rgb8>(pixels, layout, {rgb_order, rgb555}, kvz::bytes_per_pixel(layout),
                                       kvz::has_alpha(layout) ? 4 : 3);
      },
      py::arg("pixels"), py::arg("layout"), py::arg("rgb_order") = false, py::arg("rgb555") = false);
  m.def(
      "to_rgba8",
      [](const py::object& pixels, kvz::PixelLayout layout, bool rgb_order, bool rgb555) {
        // The output is 4 bytes a pixel for every layout, as to_rgba8 adds an alpha of 255 where
        // there is none.
        return converted<kvz::to_rgba8>(pixels, layout, {rgb_order, rgb555}, kvz::bytes_per_pixel(layout), 4);
      },
      py::arg("pixels"), py::arg("layout"), py::arg("rgb_order") = false, py::arg("rgb555") = false);
  m.def(
      "from_rgba8",
      [](const py::object& rgba, kvz::PixelLayout layout, bool rgb_order, bool rgb555) {
        // The sizes swap roles on the way back: the input is always 4 bytes a pixel, and the
        // layout sets the output's.
        return converted<kvz::from_rgba8>(rgba, layout, {rgb_order, rgb555}, 4, kvz::bytes_per_pixel(layout));
      },
      py::arg("rgba"), py::arg("layout"), py::arg("rgb_order") = false, py::arg("rgb555") = false);
}
