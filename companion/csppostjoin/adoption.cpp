#include "companion/csppostjoin/adoption.h"

#include <algorithm>

#include "base/hash.h"

namespace csppostjoin {

base::Result<std::array<std::uint8_t, 16>> DeriveSupervisorChannelID(
    base::ByteView loginChannelID) {
  if (loginChannelID.size() != 32) return base::Fail(ErrLoginChannelID);
  std::array<std::uint8_t, kSupervisorChannelIDLabel.size() + 1 + 32> input{};
  std::copy(kSupervisorChannelIDLabel.begin(), kSupervisorChannelIDLabel.end(), input.begin());
  std::copy(loginChannelID.begin(), loginChannelID.end(),
            input.begin() + kSupervisorChannelIDLabel.size() + 1);
  Digest full = base::crypto::Sha256(input);
  base::Wipe(input);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  base::Wipe(full);
  return out;
}

base::Error validateApplicationAdoptionTarget(base::ByteView loginChannelID,
                                              const ApplicationAdoptionTarget& t) {
  auto derived = DeriveSupervisorChannelID(loginChannelID);
  if (!derived) return ErrApplicationAdoptionTarget;
  bool ok = t.Domain == kApplicationAdoptionTargetDomain && t.Version == 1 &&
            exactLength(t.CompanionBindingSHA256, 32) && exactLength(t.AttachmentID, 32) &&
            exactLength(t.SupervisorChannelID, 16) && sameDigest(t.SupervisorChannelID, *derived) &&
            exactLength(t.ChannelSlotID, 32) && positive(t.ChannelGeneration) &&
            exactLength(t.BootGeneration, 16) &&
            validText(t.ApplicationEndpointID, 1, kMaxApplicationEndpointIDBytes) &&
            positive(t.GrantVersion);
  return ok ? base::Error() : ErrApplicationAdoptionTarget;
}

base::Result<base::Bytes> EncodeApplicationAdoptionTarget(base::ByteView loginChannelID,
                                                          const ApplicationAdoptionTarget& t) {
  if (validateApplicationAdoptionTarget(loginChannelID, t))
    return base::Fail(ErrApplicationAdoptionTarget);
  return marshalBounded(t, kMaxApplicationAdoptionTarget, ErrApplicationAdoptionTarget);
}

base::Result<Digest> ApplicationAdoptionTargetDigest(base::ByteView loginChannelID,
                                                     const ApplicationAdoptionTarget& t) {
  auto encoded = EncodeApplicationAdoptionTarget(loginChannelID, t);
  if (!encoded) return base::Fail(encoded.error());
  return domainDigest(kApplicationAdoptionTargetDomain, *encoded);
}

}  // namespace csppostjoin
