#include "companion/cspcurlruntime/identities.h"

#include <algorithm>
#include <optional>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspwire/cbor.h"

namespace cspcurlruntime {
namespace {

const std::uint8_t kZero = 0;
const base::ByteView zeroByte() { return base::ByteView(&kZero, 1); }

struct requestedGrant {
  std::string Label;
  std::optional<std::vector<std::string>> Capabilities;
  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&requestedGrant::Label>(1),
                               Field<&requestedGrant::Capabilities>(2));
  }
};

base::WallTime expiryOf(const cspcurl::Record& r) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(r.AbsoluteExpiresAtMS));
}

bool equalExact(const cspcurl::ByteField& field, base::ByteView want) {
  return field.size() == want.size() && base::crypto::ConstantTimeEqual(field, want);
}

}  // namespace

Hash32 descriptorBearerIdentity(const cspcurl::Record& r) {
  return base::crypto::Sha256({base::AsBytes(kDescriptorBearerIdentityLabel), zeroByte(),
                               r.DescriptorSecretHash, r.DescriptorDigest});
}

Hash32 descriptorTranscript(const cspcurl::Record& r) {
  return base::crypto::Sha256({base::AsBytes(kDescriptorTranscriptLabel), zeroByte(),
                               r.AttachmentID, r.DescriptorSecretHash, r.DescriptorDigest,
                               r.Binding.BootGeneration});
}

base::Result<Hash32> requestedGrantHash(const std::vector<std::string>& capabilities) {
  requestedGrant g{std::string(kRequestedGrantLabel), std::nullopt};
  if (!capabilities.empty()) g.Capabilities = capabilities;
  auto encoded = cspwire::Marshal(g);
  if (!encoded) return std::unexpected(encoded.error());
  return base::crypto::Sha256(*encoded);
}

RawChannelIDs rawChannelIDs(const cspcurl::Record& r) {
  const auto id = base::crypto::Sha256(
      {base::AsBytes(kChannelIDLabel), zeroByte(), r.AttachmentID, r.BearerSecretHash});
  const auto slot = base::crypto::Sha256(
      {base::AsBytes(kChannelSlotLabel), zeroByte(), r.AttachmentID, r.BearerSecretHash});
  attachsupervisor::ChannelID::Array first16{};
  std::copy_n(id.begin(), first16.size(), first16.begin());
  return {attachsupervisor::ChannelID(first16), attachsupervisor::ChannelSlotID(slot)};
}

bool rawRecordMatchesConsent(const cspcurl::Record& r,
                             const attachsupervisor::AttachmentProposal& proposal,
                             const cspsupervisor::EffectiveConsent& consent) {
  return proposal.Profile == cspcurl::kProfile &&
         base::crypto::ConstantTimeEqual(proposal.ControllerIdentity,
                                         descriptorBearerIdentity(r)) &&
         consent.GrantVersion == r.GrantVersion &&
         base::crypto::ConstantTimeEqual(consent.ConsentRecordHash,
                                         cspcurl::first32(r.ConsentRecordHash)) &&
         consent.AuthorizationExpiry == expiryOf(r) &&
         consent.Capabilities ==
             static_cast<const std::vector<std::string>&>(r.EffectiveCapabilities);
}

bool rawRecordMatchesBinding(const cspcurl::Record& r,
                             const attachsupervisor::BindingSnapshot& snapshot) {
  attachsupervisor::BootGeneration::Array boot{};
  std::copy_n(r.Binding.BootGeneration.begin(),
              std::min(r.Binding.BootGeneration.size(), boot.size()), boot.begin());
  return equalExact(r.AttachmentID, snapshot.AttachmentID) &&
         r.GrantVersion == snapshot.GrantVersion &&
         equalExact(r.ConsentRecordHash, snapshot.ConsentRecordHash) &&
         attachsupervisor::BootGeneration(boot) == snapshot.BootGeneration &&
         snapshot.AuthorizationExpiry == expiryOf(r);
}

}  // namespace cspcurlruntime
