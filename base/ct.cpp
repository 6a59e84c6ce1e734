#include "base/ct.h"

#include <sodium.h>

namespace base::crypto {

// sodium_memcmp and sodium_is_zero need no sodium_init().
bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsAllZero(ByteView a) {
  if (a.empty()) return true;
  return sodium_is_zero(a.data(), a.size()) == 1;
}

}  // namespace base::crypto
