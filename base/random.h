// The injectable random source.
//
// Production code takes a Random& and is given SystemRandom(); tests pass a
// scripted source (base/testing/scripted_random.h) so that identifiers, nonces
// and keys are reproducible.
#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace base {

class Random {
 public:
  virtual ~Random() = default;
  // Fills buf with random bytes. Never fails: the system source aborts the
  // process rather than hand out predictable bytes.
  virtual void Fill(MutableByteView buf) = 0;

  Bytes Draw(std::size_t n) {
    Bytes out(n);
    Fill(out);
    return out;
  }
};

// The operating system's cryptographic source (libsodium's randombytes).
Random& SystemRandom();

}  // namespace base
