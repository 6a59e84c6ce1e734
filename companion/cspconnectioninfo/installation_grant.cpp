#include "companion/cspconnectioninfo/installation_grant.h"

#include <algorithm>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/json.h"

namespace cspconnectioninfo {
namespace {

using cspidentity::ErrAccountAuthority;

constexpr std::uint64_t kMaxExpSeconds = 9223372036854775;

struct installationServiceGrantClaims {
  std::uint64_t Version = 0;
  std::string Issuer, Audience, ID, PrincipalKind, InstallationKeySHA256, RequestID, Mode, Scope,
      Realm, RegistryKeyID, EndpointPublicKey, ProductRole, ProductReleaseSHA256, Operation,
      ProofSHA256;
  std::uint64_t IssuedAtS = 0, NotBeforeS = 0, ExpiresAtS = 0;

  static constexpr auto JSONFields() {
    using C = installationServiceGrantClaims;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&C::Version>("version"), JSONMember<&C::Issuer>("iss"),
        JSONMember<&C::Audience>("aud"), JSONMember<&C::ID>("jti"),
        JSONMember<&C::PrincipalKind>("principal_kind"),
        JSONMember<&C::InstallationKeySHA256>("installation_key_sha256"),
        JSONMember<&C::RequestID>("request_id"), JSONMember<&C::Mode>("bootstrap_mode"),
        JSONMember<&C::Scope>("registry_scope_sha256"), JSONMember<&C::Realm>("registry_realm"),
        JSONMember<&C::RegistryKeyID>("registry_key_id"),
        JSONMember<&C::EndpointPublicKey>("endpoint_public_key"),
        JSONMember<&C::ProductRole>("product_role"),
        JSONMember<&C::ProductReleaseSHA256>("product_release_sha256"),
        JSONMember<&C::Operation>("operation"),
        JSONMember<&C::ProofSHA256>("admission_proof_sha256"), JSONMember<&C::IssuedAtS>("iat"),
        JSONMember<&C::NotBeforeS>("nbf"), JSONMember<&C::ExpiresAtS>("exp"));
  }
};

}  // namespace

base::Error InstallationServiceAdmissionBinding::Validate() const {
  AccountServiceAdmissionBinding account{EndpointPublicKey, AdmissionProofSHA256, ProductRole,
                                         Operation};
  if (allZero(InstallationKeySHA256) || allZero(ProductReleaseSHA256) || account.Validate() ||
      AdmissionProofExpiresAtMS == 0 || AdmissionProofExpiresAtMS > cspwire::kMaxProtocolTime ||
      ProductReleaseAuthorityExpiresAtMS == 0 ||
      ProductReleaseAuthorityExpiresAtMS > cspwire::kMaxProtocolTime)
    return ErrAccountAuthority;
  return {};
}

base::Error installationServiceGrantFields(base::ByteView payload) {
  if (cspwire::RequireJSONObjectFields(
          base::AsString(payload), kMaxInstallationGrantBytes,
          {"version", "iss", "aud", "jti", "principal_kind", "installation_key_sha256",
           "request_id", "bootstrap_mode", "registry_scope_sha256", "registry_realm",
           "registry_key_id", "endpoint_public_key", "product_role", "product_release_sha256",
           "operation", "admission_proof_sha256", "iat", "nbf", "exp"}))
    return ErrAccountAuthority;
  return {};
}

base::Result<VerifiedInstallationServiceGrant> VerifyInstallationServiceGrantAt(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    GrantBootstrapRef bootstrap, const InstallationServiceAdmissionBinding& binding,
    base::WallTime now) {
  const auto rejected = base::Fail(ErrAccountAuthority);
  if (!bootstrap || bootstrap->DelegationContext()) return rejected;
  auto nowMS = now.UnixMillis();
  if (!nowMS || *nowMS < 0 || binding.Validate() || bootstrap->RequireCurrentAt(now))
    return rejected;
  auto document = cspidentity::VerifyAccountDocument(policy, compact, kInstallationServiceGrantType,
                                                     bootstrap->RootAudience(),
                                                     static_cast<std::uint64_t>(*nowMS));
  if (!document) return rejected;
  auto payload = document->Payload();
  if (!payload || installationServiceGrantFields(*payload)) return rejected;
  installationServiceGrantClaims c;
  if (cspwire::DecodeJSONObject(*payload, kMaxInstallationGrantBytes, c) || c.Version != 1 ||
      !delegationUUID(c.ID) || !delegationUUID(c.RequestID) || c.PrincipalKind != "installation" ||
      c.Mode != "manufacturer" || c.NotBeforeS != c.IssuedAtS || c.ExpiresAtS > kMaxExpSeconds ||
      c.Realm != bootstrap->Realm() || c.ProductRole != binding.ProductRole ||
      c.Operation != binding.Operation)
    return rejected;
  const auto roles = document->Authority().ProductRoles;
  if (std::find(roles.begin(), roles.end(), binding.ProductRole) == roles.end()) return rejected;
  auto digest = bootstrap->CustomerRuntimeScopeDigest();
  if (!digest || !base64urlOf(c.Scope, *digest) ||
      !base64urlOf(c.RegistryKeyID, bootstrap->PreferredKeyID()) ||
      !base64urlOf(c.InstallationKeySHA256, binding.InstallationKeySHA256) ||
      !base64urlOf(c.EndpointPublicKey, binding.EndpointPublicKey) ||
      !base64urlOf(c.ProofSHA256, binding.AdmissionProofSHA256) ||
      !base64urlOf(c.ProductReleaseSHA256, binding.ProductReleaseSHA256))
    return rejected;

  VerifiedInstallationServiceGrant grant;
  grant.document_ = std::move(*document);
  grant.bootstrap_ = std::move(bootstrap);
  grant.binding_ = binding;
  grant.requestID_ = std::move(c.RequestID);
  grant.expiresAtMS_ = c.ExpiresAtS * 1000;
  if (grant.RequireAdmissionAt(binding, now)) return rejected;
  return grant;
}

base::Result<VerifiedInstallationServiceGrant> VerifyInstallationServiceGrantAt(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    const VerifiedRegistryBootstrapTrust& bootstrap,
    const InstallationServiceAdmissionBinding& binding, base::WallTime now) {
  return VerifyInstallationServiceGrantAt(policy, compact, GrantBootstrapOf(bootstrap), binding,
                                          now);
}

base::Error VerifiedInstallationServiceGrant::RequireAdmissionAt(
    const InstallationServiceAdmissionBinding& binding, base::WallTime now) const {
  auto nowMS = now.UnixMillis();
  if (!nowMS || *nowMS < 0 || binding.Validate() || !bootstrap_) return ErrAccountAuthority;
  if (!base::crypto::ConstantTimeEqual(binding.InstallationKeySHA256,
                                       binding_.InstallationKeySHA256) ||
      !base::crypto::ConstantTimeEqual(binding.EndpointPublicKey, binding_.EndpointPublicKey) ||
      !base::crypto::ConstantTimeEqual(binding.AdmissionProofSHA256,
                                       binding_.AdmissionProofSHA256) ||
      !base::crypto::ConstantTimeEqual(binding.ProductReleaseSHA256,
                                       binding_.ProductReleaseSHA256) ||
      binding.ProductRole != binding_.ProductRole || binding.Operation != binding_.Operation ||
      binding.AdmissionProofExpiresAtMS != binding_.AdmissionProofExpiresAtMS ||
      binding.ProductReleaseAuthorityExpiresAtMS != binding_.ProductReleaseAuthorityExpiresAtMS)
    return ErrAccountAuthority;
  if (expiresAtMS_ == 0 || expiresAtMS_ > binding.AdmissionProofExpiresAtMS ||
      expiresAtMS_ > binding.ProductReleaseAuthorityExpiresAtMS ||
      expiresAtMS_ > bootstrap_->MaximumStatementExpiryMS())
    return ErrAccountAuthority;
  const auto ms = static_cast<std::uint64_t>(*nowMS);
  if (ms >= binding.AdmissionProofExpiresAtMS || ms >= binding.ProductReleaseAuthorityExpiresAtMS)
    return ErrAccountAuthority;
  if (document_.RequireCurrentAt(ms) || bootstrap_->RequireCurrentAt(now))
    return ErrAccountAuthority;
  return {};
}

std::string VerifiedInstallationServiceGrant::String() const {
  return "Telvora installation service grant [redacted]";
}

void PrintTo(const VerifiedInstallationServiceGrant& grant, std::ostream* os) {
  *os << grant.String();
}
std::ostream& operator<<(std::ostream& os, const VerifiedInstallationServiceGrant& grant) {
  return os << grant.String();
}

}  // namespace cspconnectioninfo
