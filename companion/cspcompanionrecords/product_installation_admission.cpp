#include "companion/cspcompanionrecords/product_installation_admission.h"

#include <algorithm>
#include <cstdio>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"

namespace cspcompanionrecords {

namespace {

bool firstBytesEqual(const Digest& want, base::ByteView have) {
  // The first 32 bytes, zero-filled if shorter.
  Digest padded{};
  std::copy_n(have.begin(), std::min<std::size_t>(have.size(), 32), padded.begin());
  return base::crypto::ConstantTimeEqual(want, padded);
}

std::optional<Digest> key32(const base::NullableBytes& key) {
  if (key.size() != 32) return std::nullopt;
  Digest out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

}  // namespace

base::Error requireInstallationApplication(const base::Context& ctx,
                                           const InstallationApplication& app) {
  const base::Error unavailable = ErrRuntimeAuthorityUnavailable;
  // 1. Every party present, the admission this package's and installation.
  const auto& admission = app.admission;
  if (!app.package || !app.packagePorts || !app.runtime || !app.runtime->Resolver() ||
      !app.committed || !admission || admission->product.get() != app.package ||
      !admission->connection || !admission->installation || !admission->installation->verifier ||
      ctx.Done())
    return unavailable;
  const auto& snapshot = app.committed->Snapshot;

  // 2-4. The reservation lasts and allows exactly the local policy.
  if (admission->requireCurrent()) return unavailable;
  if (!app.reader) return cspcustomeraccess::ErrLocalPolicyUnavailable;
  auto session = app.reader();
  if (!session) return session.error();
  auto pending = admission->pendingPolicy();
  if (!pending) return pending.error();
  const auto& local = session->Policy;
  auto constrained = pending->Constrain(local.Agent, local.Media);
  if (!constrained || std::get<0>(*constrained) != local.Agent ||
      std::get<1>(*constrained) != local.Media)
    return unavailable;

  // 5. The channel's record is this admission's.
  auto record = app.runtime->LookupLocalAccess(localAccessKeyOf(snapshot));
  if (!record || !record->committed || record->admission != admission) return unavailable;

  // 6. The handle still resolves to the committed binding.
  auto resolved = app.runtime->Resolver()->ResolveApplicationBinding(
      ctx, app.committed->Handle, app.runtime->ApplicationTime(*app.committed));
  if (!resolved || !(*resolved == snapshot)) return unavailable;

  // 7. The product connection has not moved on.
  const ProductConnection& connection = *admission->connection;
  auto state = app.packagePorts->ConnectionState(connection);
  if (!state || !state->running || !state->current || !state->claimedForRun || !state->claimed ||
      !state->relayOpened || !state->postJoinRegistry || state->ready)
    return unavailable;
  const cspidentity::Binding companion = connection.CompanionBinding();

  // 8. The reservation names both keys.
  auto binding = admission->installation->reserved.Binding();
  if (!binding) return unavailable;
  auto controllerKey = key32(admission->controller.IdentityKey);
  auto companionKey = key32(companion.IdentityKey);
  if (!controllerKey || !companionKey ||
      !base::crypto::ConstantTimeEqual(base::crypto::Sha256(*controllerKey),
                                       binding->ControllerKeySHA256) ||
      !base::crypto::ConstantTimeEqual(base::crypto::Sha256(*companionKey),
                                       binding->TargetKeySHA256))
    return unavailable;

  // 9. The supervisor's view of the attachment.
  auto connected = app.runtime->ConnectedAttachmentSnapshot(snapshot.AttachmentID);
  if (!connected || base::crypto::IsAllZero(admission->transcript)) return unavailable;
  const auto& proposal = connected->Proposal;
  const auto& consent = connected->Consent;
  if (!base::crypto::ConstantTimeEqual(consent.TranscriptHash, admission->transcript) ||
      !firstBytesEqual(proposal.ControllerIdentity, admission->controller.Fingerprint) ||
      proposal.ControllerPublicID != admission->controller.PublicID ||
      !(proposal.Realm == admission->controller.Realm) ||
      !firstBytesEqual(consent.CompanionIdentity, companion.Fingerprint) ||
      consent.CompanionPublicID != companion.PublicID ||
      consent.ConsentRecordHash != snapshot.ConsentRecordHash ||
      consent.GrantHash != snapshot.EffectiveGrantHash ||
      consent.GrantVersion != snapshot.GrantVersion)
    return unavailable;

  // 10-12. The connection's registry authority is current and fresh.
  if (app.packagePorts->RequireCurrentRegistryAuthority(connection)) return unavailable;
  if (app.packagePorts->RequireFreshConnection(connection)) return unavailable;
  return ctx.Err();
}

std::string installationOperationID(base::Random& random) {
  std::array<std::uint8_t, 16> b{};
  random.Fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = base::ToHex(b);
  base::Wipe(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

base::Result<EndpointProofLifetime> endpointProofLifetime(base::WallTime registryTime,
                                                          std::uint64_t connectionExpiresAtMS) {
  if (registryTime.IsZero()) return base::Fail(ErrRuntimeAuthorityUnavailable);
  auto nowMS = registryTime.UnixMillis();
  if (!nowMS || *nowMS < 1) return base::Fail(ErrRuntimeAuthorityUnavailable);
  const auto now = static_cast<std::uint64_t>(*nowMS);
  if (connectionExpiresAtMS >= (std::uint64_t(1) << 63) || now >= connectionExpiresAtMS)
    return base::Fail(ErrRelayRegistrationLifetime);
  return EndpointProofLifetime{now,
                               std::min(now + kEndpointProofLifetimeMS, connectionExpiresAtMS)};
}

base::Result<std::uint64_t> serviceGrantRequestExpiry(std::uint64_t releaseAuthorityExpiresAtMS,
                                                      std::uint64_t proofExpiresAtMS,
                                                      base::WallTime lower, base::WallTime upper) {
  auto lowerS = cspcustomeraccess::unixSeconds(lower);
  auto upperS = cspcustomeraccess::unixSeconds(upper);
  if (!lowerS || !upperS || *lowerS < 1 || *upperS < *lowerS)
    return base::Fail(ErrRuntimeAuthorityUnavailable);
  const std::uint64_t exp =
      std::min({releaseAuthorityExpiresAtMS / 1000, proofExpiresAtMS / 1000,
                static_cast<std::uint64_t>(*lowerS) + kServiceGrantRequestLifetimeS});
  if (static_cast<std::uint64_t>(*upperS) >= exp) return base::Fail(ErrRuntimeAuthorityUnavailable);
  return exp;
}

std::string ServiceGrantRequest::Encode() const {
  std::string out = R"({"version":1,"operation_id":")" + OperationID + R"(","iat":)" +
                    std::to_string(IssuedAt) + R"(,"exp":)" + std::to_string(Expires) +
                    R"(,"registry_scope_sha256":")" + base::EncodeBase64url(RegistryScope) +
                    R"(","product_release":")" + base::EncodeBase64url(ProductRelease) +
                    R"(","admission_proof":")" + base::EncodeBase64url(AdmissionProof) + "\"}";
  return out;
}

base::Result<cspconnectioninfo::InstallationServiceAdmissionBinding> installationAdmissionValues(
    base::ByteView installationPublicKey, base::ByteView endpointIdentityKey,
    base::ByteView endpointProof, base::ByteView productRelease, std::uint64_t proofExpiresAtMS,
    std::uint64_t releaseAuthorityExpiresAtMS) {
  if (installationPublicKey.size() != 32) return base::Fail(ErrRuntimeAuthorityUnavailable);
  cspconnectioninfo::InstallationServiceAdmissionBinding v;
  v.InstallationKeySHA256 = base::crypto::Sha256(installationPublicKey);
  std::copy_n(endpointIdentityKey.begin(), std::min<std::size_t>(endpointIdentityKey.size(), 32),
              v.EndpointPublicKey.begin());
  v.AdmissionProofSHA256 = base::crypto::Sha256(endpointProof);
  v.ProductReleaseSHA256 = base::crypto::Sha256(productRelease);
  v.ProductRole = std::string(kProductRoleCompanion);
  v.Operation = "rendezvous_endpoint";
  v.AdmissionProofExpiresAtMS = proofExpiresAtMS;
  v.ProductReleaseAuthorityExpiresAtMS = releaseAuthorityExpiresAtMS;
  if (v.Validate()) return base::Fail(ErrRuntimeAuthorityUnavailable);
  return v;
}

base::Result<cspconnectioninfo::VerifiedInstallationServiceGrant> verifyInstallationTargetGrant(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    cspconnectioninfo::GrantBootstrapRef bootstrap,
    const cspconnectioninfo::InstallationServiceAdmissionBinding& values, base::WallTime upper,
    std::string_view operationID) {
  auto grant = cspconnectioninfo::VerifyInstallationServiceGrantAt(
      policy, compact, std::move(bootstrap), values, upper);
  if (!grant || grant->RequestID() != operationID)
    return base::Fail(ErrRuntimeAuthorityUnavailable);
  return grant;
}

}  // namespace cspcompanionrecords
