// The time bootstrap of an account-delegated registry: the anchor placed
// from the unverified delegation, envelopes and account authorities, then
// everything verified again at it.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/ca_certificate_time.h"
#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "companion/cspconnectioninfo/time_bootstrap.h"
#include "companion/cspconnectioninfo/time_bootstrap_internal.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/json.h"

namespace cspconnectioninfo {
namespace {

using internal::DecodeExact;
using internal::DecodeMaterial;
using internal::FoldPreferredKeys;
using internal::SameBytes;
using internal::Window;

// Folds in the CA certificates of an endpoint's TLS profile; false when one
// does not parse or ends before the epoch. A certificate starting before the
// epoch does not move the lower end.
bool FoldCACertificates(const FixedServiceEndpoint& endpoint, Window& w) {
  if (!endpoint.TLS || !endpoint.TLS->CACertificatesDER) return true;
  for (const auto& der : *endpoint.TLS->CACertificatesDER) {
    const auto window = caCertificateWindowMS(der);
    if (!window || window->NotAfterMS < 0) return false;
    w.Until(std::uint64_t(window->NotAfterMS));
    if (window->NotBeforeMS > 0) w.From(std::uint64_t(window->NotBeforeMS));
  }
  return true;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct UnverifiedJWSHeader {
  std::string Algorithm, KeyID, Type;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using H = UnverifiedJWSHeader;
    return cspwire::JSONMembers(JSONMember<&H::Algorithm>("alg"), JSONMember<&H::KeyID>("kid"),
                                JSONMember<&H::Type>("typ"));
  }
};

// The claims of a compact EdDSA document, read without checking its
// signature. Used only to choose an anchor; a missing member reads as empty.
std::optional<publicRegistryDelegationClaims> UnverifiedDelegationClaims(std::string_view compact) {
  const auto first = compact.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  auto header = base::DecodeBase64urlStrict(compact.substr(0, first), 4096);
  auto payload = base::DecodeBase64urlStrict(compact.substr(first + 1, second - first - 1),
                                             kMaxDelegationClaimsBytes);
  auto signature = base::DecodeBase64urlStrict(compact.substr(second + 1), 64);
  UnverifiedJWSHeader h;
  if (!header || !payload || !signature || signature->size() != 64 ||
      cspwire::DecodeJSONObject(*header, 4096, h) || h.Algorithm != "EdDSA")
    return std::nullopt;
  publicRegistryDelegationClaims c;
  if (cspwire::DecodeJSONObject(*payload, kMaxDelegationClaimsBytes, c)) return std::nullopt;
  return c;
}

}  // namespace

base::Result<VerifiedRegistryTimeBootstrap> VerifyAccountDelegatedRegistryTimeBootstrapArtifactsAt(
    base::ByteView profileBytes, std::string_view delegation, base::ByteView manifestBytes,
    base::ByteView bundleBytes, base::ByteView registryEndpointID, base::WallTime local) {
  const auto rejected = base::Fail(ErrTimeBootstrapAccountAuthority);
  if (!presentMillis(local) || delegation.empty() || delegation.size() > 4096 ||
      manifestBytes.empty() || manifestBytes.size() > kMaxBootstrapEnvelopeBytes ||
      bundleBytes.empty() || bundleBytes.size() > kMaxBootstrapEnvelopeBytes ||
      registryEndpointID.size() != 32)
    return rejected;
  auto verifiedProfile = ParseArtifactTrustProfile(profileBytes);
  if (!verifiedProfile) return rejected;
  auto profile = verifiedProfile->decode();
  if (!profile || !cspidentity::AccountProductRole(profile->ProductRole)) return rejected;

  // Unverified: these values only place the anchor.
  const auto claims = UnverifiedDelegationClaims(delegation);
  if (!claims || claims->NotBeforeS == 0 || claims->ExpiresAtS <= claims->NotBeforeS ||
      claims->ExpiresAtS > cspwire::kMaxProtocolTime / 1000)
    return rejected;
  auto stableRootBytes = delegationBytes(claims->StableRoot, kMaxStableRootBytes);
  ArtifactRootEntry stableRoot;
  if (!stableRootBytes || !DecodeExact(*stableRootBytes, stableRoot)) return rejected;
  auto decoded = DecodeMaterial(manifestBytes, bundleBytes);
  if (!decoded) return rejected;
  const auto& [manifest, update, bundle] = *decoded;

  Window base;
  base.Until(update.ExpiresAtMS);
  base.Until(manifest.ExpiresAtMS);
  base.Until(stableRoot.NotAfterMS);
  base.Until(claims->ExpiresAtS * 1000);
  base.From(manifest.IssuedAtMS);
  base.From(manifest.NotBeforeMS);
  base.From(update.IssuedAtMS);
  base.From(update.NotBeforeMS);
  base.From(stableRoot.NotBeforeMS);
  base.From(claims->NotBeforeS * 1000);
  if (!FoldPreferredKeys(bundle, base)) return rejected;
  bool endpointFound = false;
  for (const auto& endpoint : manifest.RegistryEndpoints) {
    if (!SameBytes(endpoint.EndpointID, registryEndpointID)) continue;
    if (!endpoint.TLS || !FoldCACertificates(endpoint, base)) return rejected;
    endpointFound = true;
  }
  if (!endpointFound) return rejected;

  for (const auto& entry : profile->AccountAuthorities) {
    if (!Contains(entry.ProductRoles, profile->ProductRole) ||
        !Contains(entry.Purposes, "registry_bootstrap"))
      continue;
    Window w = base;
    w.From(entry.NotBeforeMS);
    w.Until(entry.NotAfterMS);
    auto anchor = registryTimeQueryAnchor(local, w.lower, w.upper);
    if (!anchor) continue;
    // Everything is verified here again, at the anchor.
    auto trust = VerifyAccountDelegatedRegistryBootstrapAt(
        profileBytes, delegation, manifestBytes, bundleBytes, registryEndpointID, *anchor);
    if (trust) return timeBootstrapRecord::Make(std::move(*trust), *anchor);
  }
  return rejected;
}

base::Result<VerifiedRegistryTimeBootstrap>
VerifiedRegistryBootstrapTrust::accountTimeQueryBootstrapAt(base::ByteView manifestEnvelope,
                                                            base::ByteView bundleEnvelope,
                                                            base::WallTime now) const {
  if (!sealed_ || !material_.delegation) return base::Fail(ErrTimeBootstrapUnavailable);
  Window w;
  w.Until(material_.root.NotAfterMS);
  w.Until(material_.maximumExpiresAtMS);
  w.Until(material_.delegation->expiresAtMS());
  w.From(material_.manifest.IssuedAtMS);
  w.From(material_.manifest.NotBeforeMS);
  w.From(material_.root.NotBeforeMS);
  const bool keyFound = FoldPreferredKeys(material_.bundle, w);
  if (!FoldCACertificates(material_.registryEndpoint, w))
    return base::Fail(ErrTimeBootstrapCertificate);
  if (!keyFound) return base::Fail(ErrTimeBootstrapKey);
  auto anchor = registryTimeQueryAnchor(now, w.lower, w.upper);
  if (!anchor) return base::Fail(anchor.error());
  auto trust = VerifyAccountDelegatedRegistryBootstrapAt(
      profile_.Encoded(), material_.delegation->Compact(), manifestEnvelope, bundleEnvelope,
      material_.registryEndpoint.EndpointID, *anchor);
  if (!trust || !trust->RegistryScope().Equal(material_.registryScope))
    return base::Fail(ErrTimeBootstrapAccountAuthority);
  return timeBootstrapRecord::Make(std::move(*trust), *anchor);
}

}  // namespace cspconnectioninfo
