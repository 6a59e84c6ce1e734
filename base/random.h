// The injectable random source.
//
// Production code takes a Random& and is given SystemRandom(); tests pass a
// scripted source so that identifiers, nonces and keys are reproducible.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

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

// A test source that hands out scripted bytes in order, then repeats a filler
// byte pattern (a counter) once the script runs out.
class ScriptedRandom : public Random {
 public:
  ScriptedRandom() = default;
  explicit ScriptedRandom(ByteView script) { Push(script); }
  void Push(ByteView bytes);
  void Fill(MutableByteView buf) override;

 private:
  std::mutex mu_;
  std::deque<std::uint8_t> script_;
  std::uint8_t counter_ = 0;
};

}  // namespace base
