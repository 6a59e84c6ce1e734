#include "companion/cspwire/fields.h"

namespace cspwire {

bool validPublicID(std::string_view id) {
  if (id.size() != 9) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validProtocolTime(std::uint64_t start, std::uint64_t expiry) {
  return start <= kMaxProtocolTime && expiry <= kMaxProtocolTime && expiry >= start &&
         expiry - start <= kMaxProtocolLifetimeMS;
}

}  // namespace cspwire
