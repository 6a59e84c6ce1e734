#include "base/random.h"

#include <sodium.h>

#include <cstdlib>

namespace base {
namespace {

class SodiumRandom : public Random {
 public:
  SodiumRandom() {
    if (sodium_init() < 0) std::abort();
  }
  void Fill(MutableByteView buf) override {
    if (!buf.empty()) randombytes_buf(buf.data(), buf.size());
  }
};

}  // namespace

Random& SystemRandom() {
  static SodiumRandom instance;
  return instance;
}

}  // namespace base
