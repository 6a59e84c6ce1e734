#include "companion/cspconnectioninfo/delegation_bytes.h"

#include "base/encoding.h"
#include "companion/cspidentity/account_authority.h"

namespace cspconnectioninfo {

base::Result<base::Bytes> delegationBytes(std::string_view text, std::size_t limit) {
  if (text.empty() || limit == 0 || text.size() / 2 > limit)
    return base::Fail(cspidentity::ErrAccountAuthority);
  auto bytes = base::DecodeBase64urlStrict(text, limit);
  if (!bytes || bytes->empty() || bytes->size() > limit ||
      base::EncodeBase64url(*bytes) != text)
    return base::Fail(cspidentity::ErrAccountAuthority);
  return std::move(*bytes);
}

bool delegationUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace cspconnectioninfo
