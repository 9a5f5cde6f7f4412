// SPDX-License-Identifier: MIT
// The conformance vectors of manifest.json (written by make_vectors.py), read
// for the tests that run them.
#pragma once

#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvz_conformance {

struct Vector {
  std::string name;
  std::string kind;  // "frame", "first_stage", "second_stage" or "legacy"
  std::vector<std::uint8_t> bytes;
  std::int32_t HmW = 0, _2or4 = 0;  // first stage only
  std::int32_t form = 0;            // legacy only: 16 or 12
  // Valid: the result, the decoded size and its FNV-1a 64 hash. Invalid: the
  // error name and byte offset (in the rebuilt first-stage stream if `rebuilt`).
  std::int64_t result = 0;
  std::uint64_t size = 0;
  std::string fnv1a64;
  std::string error;
  std::int64_t offset = 0;
  bool rebuilt = false;

  bool valid() const { return error.empty(); }
};

// Test frameworks show a vector by its name.
inline void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

inline std::string fnv1a64(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3u;
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) text[static_cast<std::size_t>(i)] = digits[h & 15];
  return text;
}

inline std::vector<Vector> load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const nlohmann::json manifest = nlohmann::json::parse(in);
  std::vector<Vector> vectors;
  for (const auto& v : manifest.at("vectors")) {
    Vector t;
    t.name = v.at("name");
    t.kind = v.at("kind");
    const std::string hex = v.at("hex");
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      t.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    t.HmW = v.value("HmW", 0);
    t._2or4 = v.value("_2or4", 0);
    t.form = v.value("form", 0);
    if (v.contains("error")) {
      t.error = v.at("error");
      t.offset = v.at("offset");
      t.rebuilt = v.value("rebuilt", false);
    } else {
      t.result = v.at("result");
      t.size = v.at("size");
      t.fnv1a64 = v.at("fnv1a64");
    }
    vectors.push_back(std::move(t));
  }
  return vectors;
}

}  // namespace kvz_conformance
