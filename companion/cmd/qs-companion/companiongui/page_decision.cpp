#include "companion/cmd/qs-companion/companiongui/page_decision.h"

#include <cstddef>

#include "base/random.h"
#include "companion/cmd/qs-companion/companiongui/random_token.h"

namespace companiongui {

namespace {

constexpr std::size_t kDecisionTokenBytes = 32;

}  // namespace

std::string newPageDecisionToken() {
  // The system source aborts rather than hand out predictable bytes; an
  // empty token is refused all the same.
  return randomToken(base::SystemRandom(), kDecisionTokenBytes);
}

bool samePageDecisionToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace companiongui
