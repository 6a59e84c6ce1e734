// A random source that tests script. Test-only (the qs_base_testing library).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "base/bytes.h"
#include "base/random.h"

namespace base {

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
