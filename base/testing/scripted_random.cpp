#include "base/testing/scripted_random.h"

namespace base {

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
