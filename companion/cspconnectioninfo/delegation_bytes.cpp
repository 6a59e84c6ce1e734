#include "companion/cspconnectioninfo/delegation_bytes.h"

#include "base/encoding.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspwire/text.h"

namespace cspconnectioninfo {

base::Result<base::Bytes> delegationBytes(std::string_view text, std::size_t limit) {
  if (text.empty() || limit == 0 || text.size() / 2 > limit)
    return base::Fail(cspidentity::ErrAccountAuthority);
  auto bytes = base::DecodeBase64urlStrict(text, limit);
  if (!bytes || bytes->empty() || bytes->size() > limit || base::EncodeBase64url(*bytes) != text)
    return base::Fail(cspidentity::ErrAccountAuthority);
  return std::move(*bytes);
}

bool delegationUUID(std::string_view text) { return cspwire::CanonicalUUID(text); }

}  // namespace cspconnectioninfo
