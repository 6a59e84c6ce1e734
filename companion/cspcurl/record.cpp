#include "companion/cspcurl/record.h"

#include <algorithm>
#include <ostream>

#include "base/ct.h"
#include "base/hash.h"

namespace cspcurl {
namespace {

bool nonZero32(const ByteField& b) { return b.size() == 32 && !base::crypto::IsAllZero(b); }

base::Error validateShape(const Record& r) {
  const bool shape = r.Domain == kRecordDomain && r.AttachmentID.size() == 32 &&
                     r.DescriptorSecretHash.size() == 32 && r.DescriptorDigest.size() == 32 &&
                     r.Binding.BootGeneration.size() == 16;
  const bool set = r.Version != 0 && r.IssuedAtMS != 0 && r.UpdatedAtMS != 0;
  const bool redeem =
      r.IssuedAtMS < r.RedeemByMS && r.RedeemByMS - r.IssuedAtMS <= kMaxRedeemWindowMS;
  const bool lifetime = r.RedeemByMS < r.AbsoluteExpiresAtMS &&
                        r.AbsoluteExpiresAtMS - r.IssuedAtMS <= kMaxLifetimeMS;
  const bool nonZero = shape && nonZero32(r.AttachmentID) && nonZero32(r.DescriptorSecretHash) &&
                       nonZero32(r.DescriptorDigest);
  if (!shape || !set || !redeem || !lifetime || !nonZero) return ErrRecordRejected;
  return base::Error();
}

base::Error validateState(const Record& r) {
  const bool material = hasMaterial(r);
  if (r.State == kDenied) {
    if (material || r.Version != 3) return ErrDeniedRecord;
    return base::Error();
  }
  if (r.State == kExpired || r.State == kRevoked) {
    if (material && validateAuthorizationMaterial(r.CapabilityCeiling, r))
      return ErrTerminalMaterial;
    return base::Error();
  }
  if (r.State == kIssued) {
    if (material || r.Version != 1 || r.UpdatedAtMS != r.IssuedAtMS) return ErrPreConsentAuthority;
    return base::Error();
  }
  if (r.State == kAwaitingLocal) {
    if (material || r.Version != 2 || r.UpdatedAtMS >= r.AbsoluteExpiresAtMS)
      return ErrPreConsentAuthority;
    return base::Error();
  }
  if (r.State == kAuthorizedAwaitingChannel || r.State == kConnected) {
    const std::uint64_t version = r.State == kConnected ? 4 : 3;
    if (validateAuthorizationMaterial(r.CapabilityCeiling, r) ||
        r.UpdatedAtMS >= r.AbsoluteExpiresAtMS || r.Version != version)
      return ErrAuthorizedRecord;
    return base::Error();
  }
  return ErrRecordState;
}

}  // namespace

bool isTerminal(std::string_view state) {
  return state == kDenied || state == kExpired || state == kRevoked;
}

void PrintTo(const Record& r, std::ostream* os) {
  *os << "curl record " << r.State << " v" << r.Version << " [redacted]";
}

Hash32 first32(const ByteField& b) {
  Hash32 out{};
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), out.begin());
  return out;
}

bool hasMaterial(const Record& r) {
  return !r.EffectiveCapabilities.empty() || !r.ConsentRecordHash.empty() ||
         !r.BearerSecretHash.empty() || r.GrantVersion != 0 || r.AuthorizedAtMS != 0;
}

base::Error validateRecord(const Record& r) {
  if (base::Error err = validateShape(r)) return err;
  if (bindingFromRecord(r.Binding).Err || r.UpdatedAtMS < r.IssuedAtMS) return ErrRecordBinding;
  if (!isCanonical(r.RequestedCapabilities)) return ErrRecordRequested;
  if (!isCanonical(r.CapabilityCeiling) ||
      !containsAll(r.CapabilityCeiling, r.RequestedCapabilities))
    return ErrRecordCapabilities;
  return validateState(r);
}

base::Error validateAuthorizationMaterial(const TextList& ceiling, const Record& r) {
  const bool ok = isCanonical(r.EffectiveCapabilities) &&
                  containsAll(ceiling, r.EffectiveCapabilities) && nonZero32(r.BearerSecretHash) &&
                  r.GrantVersion != 0 && nonZero32(r.ConsentRecordHash) &&
                  r.IssuedAtMS <= r.AuthorizedAtMS && r.AuthorizedAtMS < r.AbsoluteExpiresAtMS &&
                  r.UpdatedAtMS >= r.AuthorizedAtMS;
  return ok ? base::Error() : ErrAuthorizedRecord;
}

bool sameImmutableRecord(const Record& stored, const Record& next) {
  return stored.Domain == next.Domain && stored.AttachmentID == next.AttachmentID &&
         stored.DescriptorSecretHash == next.DescriptorSecretHash &&
         stored.DescriptorDigest == next.DescriptorDigest && stored.Binding == next.Binding &&
         stored.RequestedCapabilities == next.RequestedCapabilities &&
         stored.CapabilityCeiling == next.CapabilityCeiling &&
         stored.IssuedAtMS == next.IssuedAtMS && stored.RedeemByMS == next.RedeemByMS &&
         stored.AbsoluteExpiresAtMS == next.AbsoluteExpiresAtMS;
}

cspvault::RecordID rawCurlRecordID(base::ByteView attachmentID) {
  const std::uint8_t zero = 0;
  const auto id = attachmentID.first(std::min<std::size_t>(attachmentID.size(), 32));
  return base::crypto::Sha256({base::AsBytes(kVaultIDLabel), base::ByteView(&zero, 1), id});
}

}  // namespace cspcurl
