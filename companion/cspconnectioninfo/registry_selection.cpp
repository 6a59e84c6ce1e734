#include "companion/cspconnectioninfo/registry_selection.h"

#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/json.h"

namespace cspconnectioninfo {
namespace {

struct SelectionDocument {
  std::string Mode, PublicDelegation, ManifestEnvelope, BundleEnvelope;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = SelectionDocument;
    return cspwire::JSONMembers(JSONMember<&S::Mode>("mode"),
                                JSONMember<&S::PublicDelegation>("public_delegation"),
                                JSONMember<&S::ManifestEnvelope>("manifest_envelope"),
                                JSONMember<&S::BundleEnvelope>("bundle_envelope"));
  }
};

bool ProfileDiscoveryRole(base::ByteView profile) {
  auto verified = ParseArtifactTrustProfile(profile);
  return verified && registryDiscoveryRole(verified->ProductRole());
}

}  // namespace

base::Result<parsedPublicRegistrySelection> parsePublicRegistrySelection(base::ByteView document) {
  const auto rejected = base::Fail(cspidentity::ErrAccountAuthority);
  const std::string_view json = base::AsString(document);
  SelectionDocument d;
  if (cspwire::DecodeJSONObject(json, kMaxRegistrySelectionBytes, d)) return rejected;
  base::Error members;
  if (d.Mode == kSelectionModeManufacturer) {
    members = cspwire::RequireJSONObjectFields(json, kMaxRegistrySelectionBytes,
                                               {"mode", "manifest_envelope", "bundle_envelope"});
  } else if (d.Mode == kSelectionModeAccountDelegated) {
    members = cspwire::RequireJSONObjectFields(
        json, kMaxRegistrySelectionBytes,
        {"mode", "public_delegation", "manifest_envelope", "bundle_envelope"});
  } else {
    return rejected;
  }
  if (members) return rejected;
  auto manifestBytes = delegationBytes(d.ManifestEnvelope, kMaxBootstrapEnvelopeBytes);
  auto bundleBytes = delegationBytes(d.BundleEnvelope, kMaxBootstrapEnvelopeBytes);
  if (!manifestBytes || !bundleBytes) return rejected;
  ServiceRoutingManifestEnvelope envelope;
  ServiceRoutingManifestBody body;
  if (cspwire::UnmarshalExact(*manifestBytes, envelope) ||
      cspwire::UnmarshalExact(envelope.Body, body) || body.RegistryEndpoints.empty())
    return rejected;
  parsedPublicRegistrySelection out;
  out.mode = std::move(d.Mode);
  out.delegation = std::move(d.PublicDelegation);
  out.manifestEnvelope = std::move(*manifestBytes);
  out.bundleEnvelope = std::move(*bundleBytes);
  const auto& id = body.RegistryEndpoints.front().EndpointID;
  out.registryEndpointID.assign(id.begin(), id.end());
  return out;
}

base::Result<VerifiedRegistryBootstrapTrust> VerifyPublicRegistrySelectionAt(
    base::ByteView profile, base::ByteView document, base::WallTime now) {
  const auto nowMS = presentMillis(now);
  if (!nowMS) return base::Fail(cspidentity::ErrAccountAuthority);
  auto s = parsePublicRegistrySelection(document);
  if (!s) return base::Fail(s.error());
  if (s->mode == kSelectionModeAccountDelegated)
    return VerifyAccountDelegatedRegistryBootstrapAt(profile, s->delegation, s->manifestEnvelope,
                                                     s->bundleEnvelope, s->registryEndpointID,
                                                     *nowMS);
  return verifyRegistryBootstrapArtifactsAt(profile, s->manifestEnvelope, s->bundleEnvelope,
                                            s->registryEndpointID, *nowMS,
                                            ProfileDiscoveryRole(profile));
}

base::Result<VerifiedRegistryTimeBootstrap> VerifyPublicRegistrySelectionTimeBootstrapAt(
    base::ByteView profile, base::ByteView document, base::WallTime local) {
  auto s = parsePublicRegistrySelection(document);
  if (!s) return base::Fail(s.error());
  if (s->mode == kSelectionModeAccountDelegated)
    return VerifyAccountDelegatedRegistryTimeBootstrapArtifactsAt(
        profile, s->delegation, s->manifestEnvelope, s->bundleEnvelope, s->registryEndpointID,
        local);
  return verifyRegistryTimeBootstrapArtifactsAt(profile, s->manifestEnvelope, s->bundleEnvelope,
                                                s->registryEndpointID, local,
                                                ProfileDiscoveryRole(profile));
}

}  // namespace cspconnectioninfo
