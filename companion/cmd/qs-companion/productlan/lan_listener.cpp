#include "companion/cmd/qs-companion/productlan/lan_listener.h"

namespace productlan {

void retiredProductLAN::finish() {
  std::call_once(once_, [this] {
    if (cleanup_) cleanup_();
  });
}

void retiredProductLAN::stop() {
  if (listener_) listener_->Close();
  finish();
}

}  // namespace productlan
