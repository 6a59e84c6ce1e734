// The account service admission binding of a Mobile rendezvous proof.
#include <algorithm>

#include "base/hash.h"
#include "companion/cspregistryv2/discovery_client.h"
#include "companion/cspregistryv2/mobile_rendezvous_client.h"
#include "companion/cspregistryv2/rendezvous.h"

namespace cspregistryv2 {

base::Result<cspconnectioninfo::AccountServiceAdmissionBinding>
MobileRendezvousClient::AccountServiceBinding(
    base::ByteView proof, const cspconnectioninfo::VerifiedRegistryBootstrapTrust& account) const {
  if (!complete()) return base::Fail(ErrMobileAuthorizationUnavailable);
  const auto& parts = authority_->parts();
  const auto& own = parts.bootstrap;
  const base::WallTime now = TimeNow();
  if (authority_->acceptsProof(*client_, proof, now) ||
      !account.RegistryScope().Equal(own.RegistryScope()) ||
      account.ProductRole() != own.ProductRole() || account.Channel() != own.Channel() ||
      !(account.Realm() == own.Realm()) || account.RequireCurrentAt(now))
    return base::Fail(ErrMobileAuthorizationUnavailable);
  // The root, manifest, registry bundle and endpoint, byte for byte.
  if (!samePublicTimeAuthority(account, own)) return base::Fail(ErrMobileAuthorizationUnavailable);

  cspconnectioninfo::AccountServiceAdmissionBinding binding;
  if (parts.requester.IdentityKey.size() == binding.EndpointPublicKey.size())
    std::ranges::copy(parts.requester.IdentityKey.view(), binding.EndpointPublicKey.begin());
  binding.AdmissionProofSHA256 = base::crypto::Sha256(proof);
  binding.ProductRole = own.ProductRole();
  binding.Operation = std::string(parts.role == kRoleEndpoint ? kActionRendezvousEndpoint
                                                              : kActionRendezvousController);
  if (auto err = binding.Validate()) return base::Fail(err);
  return binding;
}

}  // namespace cspregistryv2
