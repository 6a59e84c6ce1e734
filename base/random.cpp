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

void ScriptedRandom::Push(ByteView bytes) {
  std::lock_guard lock(mu_);
  script_.insert(script_.end(), bytes.begin(), bytes.end());
}

void ScriptedRandom::Fill(MutableByteView buf) {
  std::lock_guard lock(mu_);
  for (auto& b : buf) {
    if (!script_.empty()) {
      b = script_.front();
      script_.pop_front();
    } else {
      b = ++counter_;
    }
  }
}

}  // namespace base
