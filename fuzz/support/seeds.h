// Seeds a target writes itself: valid inputs near its bounds, made with the
// package's own encoders so they stay valid as formats change. A target calls
// WriteSeedsIfAsked from LLVMFuzzerInitialize; when QS_FUZZ_WRITE_SEEDS names
// a directory, the seeds are written there as gen-<name> and the program
// exits, otherwise nothing happens. QS_FUZZ_SEED_WRITER(write) defines that
// initialiser. scripts/write-fuzz-seeds.sh runs every
// target so into fuzz/corpus/<stem>/.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace fuzzsupport {

class Seeds {
 public:
  explicit Seeds(std::string directory) : directory_(std::move(directory)) {}

  void Add(const std::string& name, base::ByteView data) {
    std::string path = directory_ + "/gen-" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write seed %s\n", path.c_str());
      std::exit(1);
    }
  }

  // The seed as one selector byte followed by `data`.
  void Add(const std::string& name, std::uint8_t selector, base::ByteView data) {
    base::Bytes framed{selector};
    framed.insert(framed.end(), data.begin(), data.end());
    Add(name, framed);
  }

 private:
  std::string directory_;
};

template <typename Write>
void WriteSeedsIfAsked(Write write) {
  const char* directory = std::getenv("QS_FUZZ_WRITE_SEEDS");
  if (directory == nullptr || *directory == '\0') return;
  Seeds seeds(directory);
  write(seeds);
  std::exit(0);
}

// Defines the target's LLVMFuzzerInitialize as the seed writer `write`.
#define QS_FUZZ_SEED_WRITER(write)                     \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    ::fuzzsupport::WriteSeedsIfAsked(write);           \
    return 0;                                          \
  }

// `json` (one JSON value of at least two bytes, an object or array) with
// white space after its first byte, so that the whole is `size` bytes: the
// one padding every strict reader takes, to put a seed at a byte bound.
inline std::string SpacedTo(std::string_view json, std::size_t size) {
  if (json.size() > size) {
    std::fprintf(stderr, "seed of %zu bytes above %zu\n", json.size(), size);
    std::exit(1);
  }
  return std::string(json.substr(0, 1)) + std::string(size - json.size(), ' ') +
         std::string(json.substr(1));
}

// A length-prefixed field as fuzzsupport::Input::Field reads it.
inline base::Bytes FieldOf(base::ByteView data) {
  base::Bytes out{static_cast<std::uint8_t>(data.size() >> 8),
                  static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace fuzzsupport
