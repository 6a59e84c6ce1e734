#include "companion/cspidentity/registry_bodies.h"

#include <map>

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/cspidentity/cbor_any.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspwire/fields.h"

namespace cspidentity {
namespace {

// Exactly 32 bytes with at least one that is not zero.
bool validDigest(const base::NullableBytes& b) {
  return b.size() == 32 && !base::crypto::IsAllZero(b);
}

bool validNodeID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    bool punct = i > 0 && (c == '-' || c == '.' || c == '_');
    if (!alnum && !punct) return false;
  }
  return true;
}

}  // namespace

bool validRendezvousRole(std::string_view role) {
  return role == kRoleEndpoint || role == kRoleController;
}

base::Error RegistryMobileRelayTicketBody::Validate() const {
  if (Domain != kMobileRelayTicketDomain || Version != kMobileRelayTicketVersion ||
      !validAudience(RegistryAudience) || !validRendezvousRole(Role))
    return ErrMobileRelayTicket;
  if (IssuedAtMS > cspwire::kMaxProtocolTime || ExpiresAtMS > cspwire::kMaxProtocolTime ||
      ExpiresAtMS <= IssuedAtMS || ExpiresAtMS - IssuedAtMS > kMaxMobileRelayTicketLifetimeMS)
    return ErrMobileRelayTicket;
  for (const base::NullableBytes* b :
       {&RegistryKeyID, &RegistrationProofHash, &ProposalSHA256, &RouteID, &ServiceManifestSHA256,
        &RelayEndpointID, &TargetBindingSHA256, &RequesterBindingSHA256, &TargetMobileReleaseSHA256,
        &TicketID})
    if (!validDigest(*b)) return ErrMobileRelayTicket;
  return {};
}

base::Error SecurityNodeStatementBody::ValidateAt(std::uint64_t nowMS) const {
  if (Domain != kSecurityNodeStatementDomain || Version != kSecurityNodeStatementVersion ||
      !validAudience(Audience) || (Channel != "production" && Channel != "test") ||
      Realm.Validate() || !validDigest(ServiceManifestSHA256) || !validDigest(RegistryKeyID) ||
      !validNodeID(NodeID) || !validDigest(NodeKeySHA256) || NodeRevision == 0 ||
      NodeRevision > cspwire::kMaxProtocolTime || EndpointCBOR.empty() ||
      EndpointCBOR.size() > kMaxSecurityNodeEndpointBytes)
    return ErrSecurityNodeStatement;
  if (IssuedAtMS == 0 || NotBeforeMS < IssuedAtMS || ExpiresAtMS < NotBeforeMS ||
      ExpiresAtMS > cspwire::kMaxProtocolTime ||
      ExpiresAtMS - IssuedAtMS > kMaxSecurityNodeStatementLifetimeMS || nowMS < NotBeforeMS ||
      nowMS > ExpiresAtMS)
    return ErrSecurityNodeStatement;
  std::map<std::uint64_t, CborAny> endpoint;
  if (cspwire::UnmarshalExact(EndpointCBOR, endpoint)) return ErrSecurityNodeEndpoint;
  return {};
}

base::Bytes relayProductAcknowledgementMessage(base::ByteView bindingDigest) {
  return base::Concat({base::AsBytes(kRelayProductAcknowledgementLabel), bindingDigest});
}

base::Error VerifyRelayProductAcknowledgementSignature(base::ByteView signature,
                                                       base::ByteView relayPublicKey,
                                                       base::ByteView bindingDigest) {
  if (bindingDigest.size() != 32 || base::crypto::IsAllZero(bindingDigest) ||
      signature.size() != 64 || relayPublicKey.size() != 32)
    return ErrRelayProductSignature;
  base::Bytes message = relayProductAcknowledgementMessage(bindingDigest);
  bool ok = base::crypto::Ed25519Verify(relayPublicKey, message, signature);
  base::Wipe(message);
  if (!ok) return ErrRelayProductSignature;
  return {};
}

}  // namespace cspidentity
