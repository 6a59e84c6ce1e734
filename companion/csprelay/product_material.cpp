#include "companion/csprelay/product_material.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/registry_key.h"
#include "companion/cspwire/cbor.h"

namespace csprelay {
namespace {

bool Same32(base::ByteView a, base::ByteView b) {
  return a.size() == 32 && b.size() == 32 && base::crypto::ConstantTimeEqual(a, b);
}

// SHA-256 of the deterministic encoding of `record`; the encoding is wiped.
template <typename Record>
std::optional<base::crypto::Digest32> DigestOf(const Record& record) {
  auto encoded = cspwire::Marshal(record);
  if (!encoded) return std::nullopt;
  base::crypto::Digest32 d = base::crypto::Sha256(*encoded);
  base::Wipe(*encoded);
  return d;
}

}  // namespace

std::string_view expectedTicketRole(std::string_view productRole) {
  if (productRole == "qs-companion") return cspregistryv2::kRoleEndpoint;
  if (productRole == "qs-link" || productRole == "qs-mobile") return cspregistryv2::kRoleController;
  return {};
}

base::Result<RegistrationMaterial> authorizeMaterial(
    base::ByteView proof, base::ByteView ticket, base::WallTime now,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::RelayRegistrationTicketBody& body, const cspidentity::Binding& requester) {
  RegistrationMaterial m;
  m.proof = base::ToBytes(proof);
  m.ticket = base::ToBytes(ticket);
  auto refuse = [&m] {
    m.clear();
    return base::Fail(ErrChannelUnavailable);
  };
  m.endpoint = trust.RelayEndpoint();
  auto registryKey = preferredRegistryKey(trust.RegistryBundle());
  auto manifestDigest = DigestOf(trust.Manifest());
  auto companionDigest = DigestOf(trust.Companion());
  // The requester as the relay will read it: its canonical encoding,
  // decoded again exactly.
  std::optional<base::crypto::Digest32> requesterDigest;
  cspidentity::Binding n;
  if (auto encoded = cspwire::Marshal(requester)) {
    if (!cspwire::UnmarshalExact(*encoded, n)) requesterDigest = base::crypto::Sha256(*encoded);
    base::Wipe(*encoded);
  }
  auto endpointID = cspconnectioninfo::EndpointID(m.endpoint);
  if (!registryKey || !manifestDigest || !companionDigest || !requesterDigest || !endpointID)
    return refuse();

  std::uint64_t w = 0;
  if (auto ms = now.UnixMillis(); ms && *ms > 0) w = static_cast<std::uint64_t>(*ms);
  const std::string_view role = expectedTicketRole(trust.ProductRole());
  const bool accepted =
      !role.empty() && !n.Validate() && m.endpoint.Service == cspconnectioninfo::kServiceRelay &&
      Same32(m.endpoint.EndpointID, *endpointID) && !proof.empty() && proof.size() <= kMaxProof &&
      !ticket.empty() && ticket.size() <= kMaxTicket && body.Role == role &&
      Same32(body.ConnectionInfoID, trust.ConnectionInfoID()) &&
      Same32(body.RouteHandle, trust.RouteHandle()) &&
      Same32(body.ServiceManifestSHA256, *manifestDigest) &&
      Same32(body.RelayEndpointID, m.endpoint.EndpointID) &&
      Same32(body.CompanionBindingSHA256, *companionDigest) &&
      Same32(body.RequesterBindingSHA256, *requesterDigest) &&
      body.IssuedAtMS <= w + kProductIssueLeadMS && body.ExpiresAtMS >= w &&
      body.ExpiresAtMS <= trust.ConnectionExpiresAtMS() &&
      (role != cspregistryv2::kRoleEndpoint || n.Equal(trust.Companion()));
  if (!accepted) {
    base::Wipe(base::MutableByteView(*registryKey));
    return refuse();
  }
  m.role = body.Role;
  m.route = base::ToBytes(body.RouteHandle.view());
  m.registryKey = base::ToBytes(*registryKey);
  base::Wipe(base::MutableByteView(*registryKey));
  m.requester = std::move(n);
  m.expiresAtMS = body.ExpiresAtMS;
  return m;
}

}  // namespace csprelay
