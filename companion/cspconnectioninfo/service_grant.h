// Account service grants: the account service's short-lived permission for
// one endpoint to take part in one registry rendezvous operation on behalf of a
// signed-in user, in one account context and one registry assignment.
//
// A grant is an account document of type "telvora-service-grant+jwt" whose
// payload has exactly 25 members (only "registry_registration_id" may be
// null). VerifyAccountServiceGrantAt checks it against the bootstrap trust of
// the caller's product role and the admission it is about to make; the
// resulting VerifiedAccountServiceGrant is checked again with
// RequireAdmissionAt before every use.
//
// Every refusal is the one error cspidentity::ErrAccountAuthority ("Telvora
// Account authority rejected"), with no detail and an empty grant. Nothing is
// kept between calls; a verified grant is immutable and may be read from
// several tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspidentity/account_document.h"
#include "companion/cspwire/json.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kServiceGrantType = "telvora-service-grant+jwt";
inline constexpr std::string_view kOperationRendezvousEndpoint = "rendezvous_endpoint";
inline constexpr std::string_view kOperationRendezvousController = "rendezvous_controller";
inline constexpr std::size_t kMaxServiceGrantBytes = 49152;

// The admission a grant must name.
struct AccountServiceAdmissionBinding {
  std::array<std::uint8_t, 32> EndpointPublicKey{};     // Ed25519
  std::array<std::uint8_t, 32> AdmissionProofSHA256{};  // of the proof shown to the registry
  std::string ProductRole;
  std::string Operation;

  // Nothing when neither 32-byte value is all zero and the operation allows
  // the role: "rendezvous_endpoint" for "qs-companion", "qs-mobile",
  // "qs-desktop"; "rendezvous_controller" for "qs-link", "qs-mobile",
  // "qs-desktop". Otherwise ErrAccountAuthority.
  base::Error Validate() const;

  friend bool operator==(const AccountServiceAdmissionBinding&,
                         const AccountServiceAdmissionBinding&) = default;
};

// The payload of a grant, as decoded after its 25 members were checked.
struct accountServiceGrantClaims {
  std::uint64_t Version = 0;
  std::string Issuer;
  std::string Audience;
  std::string ID;
  std::string PrincipalIssuer;
  std::string Subject;
  std::string PrincipalKind;
  cspwire::JSONRaw Context;
  std::string InstanceJKT;
  std::string RequestID;
  std::string AssignmentID;
  std::string AssignmentSHA256;
  std::uint64_t Revision = 0;
  std::string Mode;
  std::string Scope;
  std::optional<std::string> RegistrationID;
  std::string Realm;
  std::string RegistryKeyID;
  std::string EndpointPublicKey;
  std::string ProductRole;
  std::string Operation;
  std::string ProofSHA256;
  std::uint64_t IssuedAtS = 0;
  std::uint64_t NotBeforeS = 0;
  std::uint64_t ExpiresAtS = 0;

  static constexpr auto JSONFields() {
    using C = accountServiceGrantClaims;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&C::Version>("version"), JSONMember<&C::Issuer>("iss"),
        JSONMember<&C::Audience>("aud"), JSONMember<&C::ID>("jti"),
        JSONMember<&C::PrincipalIssuer>("principal_issuer"), JSONMember<&C::Subject>("sub"),
        JSONMember<&C::PrincipalKind>("principal_kind"), JSONMember<&C::Context>("context"),
        JSONMember<&C::InstanceJKT>("instance_jkt"), JSONMember<&C::RequestID>("request_id"),
        JSONMember<&C::AssignmentID>("assignment_id"),
        JSONMember<&C::AssignmentSHA256>("assignment_sha256"),
        JSONMember<&C::Revision>("config_revision"), JSONMember<&C::Mode>("bootstrap_mode"),
        JSONMember<&C::Scope>("trust_scope"),
        JSONMember<&C::RegistrationID>("registry_registration_id"),
        JSONMember<&C::Realm>("registry_realm"), JSONMember<&C::RegistryKeyID>("registry_key_id"),
        JSONMember<&C::EndpointPublicKey>("endpoint_public_key"),
        JSONMember<&C::ProductRole>("product_role"), JSONMember<&C::Operation>("operation"),
        JSONMember<&C::ProofSHA256>("admission_proof_sha256"), JSONMember<&C::IssuedAtS>("iat"),
        JSONMember<&C::NotBeforeS>("nbf"), JSONMember<&C::ExpiresAtS>("exp"));
  }
};

class VerifiedAccountServiceGrant {
 public:
  // The empty grant, which failures return; RequireAdmissionAt refuses it.
  VerifiedAccountServiceGrant() = default;

  // Nothing when `now` is set and not before 1970, `binding` is valid and
  // equal to the verified one in all four fields, the document is current at
  // now and so is the bootstrap trust. ErrAccountAuthority otherwise.
  base::Error RequireAdmissionAt(const AccountServiceAdmissionBinding& binding,
                                 base::WallTime now) const;

  struct PrincipalNames {
    std::string Issuer, Subject, InstanceJKT;
  };
  struct ContextNames {
    std::string Kind, ID;
  };
  struct Assignment {
    std::string ID;
    std::array<std::uint8_t, 32> SHA256{};
    std::uint64_t ConfigRevision = 0;
  };
  PrincipalNames Principal() const;
  ContextNames Context() const { return {contextKind_, contextID_}; }
  Assignment AssignmentBinding() const;
  const std::string& RequestID() const { return claims_.RequestID; }
  std::uint64_t ExpiresAtMS() const { return claims_.ExpiresAtS * 1000; }
  const std::string& Compact() const { return document_.Compact(); }

  // Always "Telvora service grant [redacted]".
  std::string String() const;

 private:
  friend base::Result<VerifiedAccountServiceGrant> VerifyAccountServiceGrantAt(
      const cspidentity::AccountVerificationPolicy&, std::string_view, GrantBootstrapRef,
      const AccountServiceAdmissionBinding&, base::WallTime);

  cspidentity::VerifiedAccountDocument document_;
  GrantBootstrapRef bootstrap_;
  AccountServiceAdmissionBinding binding_;
  accountServiceGrantClaims claims_;
  std::string contextKind_;
  std::string contextID_;
  std::array<std::uint8_t, 32> assignmentHash_{};
};

void PrintTo(const VerifiedAccountServiceGrant& grant, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const VerifiedAccountServiceGrant& grant);

// Verifies `compact` under `policy` (the caller's packaged account policy) at
// `now` against the sealed registry bootstrap trust of the caller's role and
// `binding`: the binding first (before any signature), then the bootstrap at
// now, the document (type, audience = the bootstrap root's audience), the 25
// members and every grant rule. On success RequireAdmissionAt(binding, now)
// has passed. ErrAccountAuthority otherwise.
base::Result<VerifiedAccountServiceGrant> VerifyAccountServiceGrantAt(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    const VerifiedRegistryBootstrapTrust& bootstrap, const AccountServiceAdmissionBinding& binding,
    base::WallTime now);

// ---- Shared with the historical controller check and the presentation ------

// True when `text` is the unpadded base64url of `expected` (constant time).
bool base64urlOf(std::string_view text, base::ByteView expected);
// True when all 32 bytes are zero.
bool allZero(const std::array<std::uint8_t, 32>& bytes);

// Exactly 32 bytes from canonical unpadded base64url: at most 64 characters,
// then delegationBytes with a bound of 32. nullopt otherwise.
std::optional<std::array<std::uint8_t, 32>> grantBytes32(std::string_view text);

// The principal issuer rule: https, a host, optional port and path; no user
// information, query, fragment, white space, backslash or trailing "/"; the
// text is its own canonical serialisation; 1 to 512 bytes.
bool validGrantPrincipalIssuer(std::string_view text);

// The payload holds exactly the 25 member names, none null except
// "registry_registration_id" (bound 49152). ErrAccountAuthority.
base::Error serviceGrantFields(base::ByteView payload);

// The account context object {"kind","id"} (at most 512 bytes) as kind and id,
// with "id" lower-case UUID text and "kind" "private" or "company".
// ErrAccountAuthority.
base::Result<std::pair<std::string, std::string>> accountContext(std::string_view raw);

}  // namespace cspconnectioninfo
