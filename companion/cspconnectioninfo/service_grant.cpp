#include "companion/cspconnectioninfo/service_grant.h"

#include <algorithm>
#include <map>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

using cspidentity::ErrAccountAuthority;

constexpr std::array<std::string_view, 25> kGrantMembers = {"version",
                                                            "iss",
                                                            "aud",
                                                            "jti",
                                                            "principal_issuer",
                                                            "sub",
                                                            "principal_kind",
                                                            "context",
                                                            "instance_jkt",
                                                            "request_id",
                                                            "assignment_id",
                                                            "assignment_sha256",
                                                            "config_revision",
                                                            "bootstrap_mode",
                                                            "trust_scope",
                                                            "registry_registration_id",
                                                            "registry_realm",
                                                            "registry_key_id",
                                                            "endpoint_public_key",
                                                            "product_role",
                                                            "operation",
                                                            "admission_proof_sha256",
                                                            "iat",
                                                            "nbf",
                                                            "exp"};

constexpr std::size_t kMaxContextBytes = 512;

struct contextObject {
  std::string Kind, ID;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&contextObject::Kind>("kind"),
                                cspwire::JSONMember<&contextObject::ID>("id"));
  }
};

}  // namespace

base::Error AccountServiceAdmissionBinding::Validate() const {
  if (allZero(EndpointPublicKey) || allZero(AdmissionProofSHA256)) return ErrAccountAuthority;
  if (Operation == kOperationRendezvousEndpoint &&
      (ProductRole == "qs-companion" || ProductRole == "qs-mobile" || ProductRole == "qs-desktop"))
    return {};
  if (Operation == kOperationRendezvousController &&
      (ProductRole == "qs-link" || ProductRole == "qs-mobile" || ProductRole == "qs-desktop"))
    return {};
  return ErrAccountAuthority;
}

bool allZero(const std::array<std::uint8_t, 32>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t x) { return x == 0; });
}

bool base64urlOf(std::string_view text, base::ByteView expected) {
  return base::crypto::ConstantTimeEqual(base::AsBytes(text),
                                         base::AsBytes(base::EncodeBase64url(expected)));
}

std::optional<std::array<std::uint8_t, 32>> grantBytes32(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  auto bytes = delegationBytes(text, 32);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool validGrantPrincipalIssuer(std::string_view text) {
  // The account issuer rule is this rule: the same narrow https parser whose
  // serialisation must give back the text.
  if (text.find_first_of("\r\n\t\\ ") != std::string_view::npos) return false;
  return cspidentity::accountIssuer(text);
}

base::Error serviceGrantFields(base::ByteView payload) {
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(payload, kMaxServiceGrantBytes, members) ||
      members.size() != kGrantMembers.size())
    return ErrAccountAuthority;
  for (std::string_view name : kGrantMembers) {
    auto it = members.find(std::string(name));
    if (it == members.end()) return ErrAccountAuthority;
    if (name != "registry_registration_id" && it->second.Text == "null") return ErrAccountAuthority;
  }
  return {};
}

base::Result<std::pair<std::string, std::string>> accountContext(std::string_view raw) {
  contextObject context;
  if (cspwire::RequireJSONObjectFields(raw, kMaxContextBytes, {"kind", "id"}) ||
      cspwire::DecodeJSONObject(raw, kMaxContextBytes, context) || !delegationUUID(context.ID) ||
      (context.Kind != "private" && context.Kind != "company"))
    return base::Fail(ErrAccountAuthority);
  return std::pair{context.Kind, context.ID};
}

base::Result<ServiceGrantIdentity> serviceGrantIdentity(
    const cspidentity::VerifiedAccountDocument& document, const GrantBootstrap& bootstrap,
    const AccountServiceAdmissionBinding& binding) {
  const auto rejected = base::Fail(ErrAccountAuthority);
  if (binding.Validate()) return rejected;
  auto payload = document.Payload();
  if (!payload || serviceGrantFields(*payload)) return rejected;
  ServiceGrantIdentity out;
  accountServiceGrantClaims& c = out.claims;
  if (cspwire::DecodeJSONObject(*payload, kMaxServiceGrantBytes, c) || c.Version != 1)
    return rejected;
  if (!delegationUUID(c.ID) || !delegationUUID(c.Subject) || c.PrincipalKind != "user" ||
      !delegationUUID(c.RequestID) || !delegationUUID(c.AssignmentID) ||
      c.Revision > cspwire::kMaxProtocolTime || c.NotBeforeS != c.IssuedAtS ||
      !validGrantPrincipalIssuer(c.PrincipalIssuer))
    return rejected;
  if (c.Realm != bootstrap.Realm() || c.ProductRole != binding.ProductRole ||
      c.Operation != binding.Operation)
    return rejected;
  const auto roles = document.Authority().ProductRoles;
  if (std::find(roles.begin(), roles.end(), binding.ProductRole) == roles.end()) return rejected;
  if (c.ExpiresAtS > cspwire::kMaxProtocolTime / 1000 ||
      c.ExpiresAtS * 1000 > bootstrap.MaximumStatementExpiryMS())
    return rejected;

  auto context = accountContext(c.Context.Text);
  if (!context) return rejected;
  out.contextKind = context->first;
  out.contextID = context->second;
  if (out.contextKind == "private" ? (out.contextID != c.Subject || c.Revision != 0)
                                   : c.Revision == 0)
    return rejected;

  auto assignment = grantBytes32(c.AssignmentSHA256);
  auto jkt = grantBytes32(c.InstanceJKT);
  if (!assignment || allZero(*assignment) || !jkt || allZero(*jkt)) return rejected;
  out.assignmentHash = *assignment;

  auto [scopeID, scopeValid] = bootstrap.RegistryScope().ID();
  if (!scopeValid || !base64urlOf(c.Scope, scopeID)) return rejected;
  if (!base64urlOf(c.RegistryKeyID, bootstrap.PreferredKeyID())) return rejected;
  if (!base64urlOf(c.EndpointPublicKey, binding.EndpointPublicKey) ||
      !base64urlOf(c.ProofSHA256, binding.AdmissionProofSHA256))
    return rejected;

  if (auto delegation = bootstrap.DelegationContext()) {
    if (c.Mode != "account_delegated" || out.contextKind != "company" ||
        out.contextID != delegation->CompanyID || c.Issuer != delegation->Issuer ||
        !c.RegistrationID || *c.RegistrationID != delegation->RegistrationID ||
        std::find(delegation->ProductRoles.begin(), delegation->ProductRoles.end(),
                  binding.ProductRole) == delegation->ProductRoles.end())
      return rejected;
  } else if (c.Mode != "manufacturer" || c.RegistrationID) {
    return rejected;
  }
  return out;
}

base::Result<VerifiedAccountServiceGrant> VerifyAccountServiceGrantAt(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    GrantBootstrapRef bootstrap, const AccountServiceAdmissionBinding& binding,
    base::WallTime now) {
  const auto rejected = base::Fail(ErrAccountAuthority);
  auto nowMS = now.UnixMillis();
  if (!nowMS || *nowMS < 0 || binding.Validate() || !bootstrap || bootstrap->RequireCurrentAt(now))
    return rejected;
  auto document = cspidentity::VerifyAccountDocument(policy, compact, kServiceGrantType,
                                                     bootstrap->RootAudience(),
                                                     static_cast<std::uint64_t>(*nowMS));
  if (!document || serviceGrantFields(document->Payload().value_or(base::Bytes{}))) return rejected;
  auto identity = serviceGrantIdentity(*document, *bootstrap, binding);
  if (!identity) return rejected;
  VerifiedAccountServiceGrant grant;
  grant.document_ = std::move(*document);
  grant.bootstrap_ = std::move(bootstrap);
  grant.binding_ = binding;
  grant.claims_ = std::move(identity->claims);
  grant.contextKind_ = std::move(identity->contextKind);
  grant.contextID_ = std::move(identity->contextID);
  grant.assignmentHash_ = identity->assignmentHash;
  if (grant.RequireAdmissionAt(binding, now)) return rejected;
  return grant;
}

base::Result<VerifiedAccountServiceGrant> VerifyAccountServiceGrantAt(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    const VerifiedRegistryBootstrapTrust& bootstrap, const AccountServiceAdmissionBinding& binding,
    base::WallTime now) {
  return VerifyAccountServiceGrantAt(policy, compact, GrantBootstrapOf(bootstrap), binding, now);
}

base::Error VerifiedAccountServiceGrant::RequireAdmissionAt(
    const AccountServiceAdmissionBinding& binding, base::WallTime now) const {
  auto nowMS = now.UnixMillis();
  if (!nowMS || *nowMS < 0 || binding.Validate() || !bootstrap_) return ErrAccountAuthority;
  if (!base::crypto::ConstantTimeEqual(binding.EndpointPublicKey, binding_.EndpointPublicKey) ||
      !base::crypto::ConstantTimeEqual(binding.AdmissionProofSHA256,
                                       binding_.AdmissionProofSHA256) ||
      binding.ProductRole != binding_.ProductRole || binding.Operation != binding_.Operation)
    return ErrAccountAuthority;
  if (document_.RequireCurrentAt(static_cast<std::uint64_t>(*nowMS)) ||
      bootstrap_->RequireCurrentAt(now))
    return ErrAccountAuthority;
  return {};
}

VerifiedAccountServiceGrant::PrincipalNames VerifiedAccountServiceGrant::Principal() const {
  return {claims_.PrincipalIssuer, claims_.Subject, claims_.InstanceJKT};
}

VerifiedAccountServiceGrant::Assignment VerifiedAccountServiceGrant::AssignmentBinding() const {
  return {claims_.AssignmentID, assignmentHash_, claims_.Revision};
}

std::string VerifiedAccountServiceGrant::String() const {
  return "Telvora service grant [redacted]";
}

void PrintTo(const VerifiedAccountServiceGrant& grant, std::ostream* os) { *os << grant.String(); }
std::ostream& operator<<(std::ostream& os, const VerifiedAccountServiceGrant& grant) {
  return os << grant.String();
}

}  // namespace cspconnectioninfo
