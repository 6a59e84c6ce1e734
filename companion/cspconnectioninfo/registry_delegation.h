// Account-delegated registries: the public registry delegation, a compact
// account document of type "telvora-registry-bootstrap+jwt" by which the
// account service vouches for one company registry (its registration, single
// signing key, single endpoint, signed manifest and bundle update, and a
// stable root that is the account authority key itself), and the account
// registry trust scope derived from it.
//
// Verification checks the document against the account authority keys of the
// packaged artifact trust profile and then every artifact the delegation names
// byte for byte. The verified delegation is immutable and shared by reference
// by the trust records that carry it. Every refusal here is the one error
// cspidentity::ErrAccountAuthority ("Telvora Account authority rejected").
//
//   auto delegation = verifyRegistryDelegation(compact, manifest, nowMS, profile, update);
//   if (!delegation) return delegation.error();
//   if (base::Error err = (*delegation)->matchesProfile(laterMS, profile)) return err;
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspconnectioninfo/trust_scope.h"
#include "companion/cspidentity/account_document.h"
#include "companion/cspwire/json.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kRegistryDelegationType = "telvora-registry-bootstrap+jwt";
inline constexpr std::string_view kRegistryDelegationAudience = "telvora-registry-bootstrap";
inline constexpr std::size_t kMaxDelegationClaimsBytes = 4096;
inline constexpr std::size_t kMaxStableRootBytes = 1024;
inline constexpr std::uint64_t kMaxDelegationLifetimeS = 2678400;  // 31 days

// The payload of the delegation: exactly these 21 members, none null.
struct publicRegistryDelegationClaims {
  std::uint64_t Version = 0;       // "version": 1
  std::string Issuer;              // "iss"
  std::string Audience;            // "aud"
  std::string ID;                  // "jti": canonical UUID
  std::string CompanyID;           // "company_id": canonical UUID
  std::string RegistrationID;      // "registry_registration_id": canonical UUID
  std::uint64_t KeyEpoch = 0;      // "authority_key_epoch": 1 to 2^63 - 1
  std::uint64_t Revision = 0;      // "bootstrap_revision": 1 to 2^63 - 1
  std::string Scope;               // "trust_scope": base64url of the 32-byte scope id
  std::string StableRoot;          // "stable_root": base64url of an encoded ArtifactRootEntry
  std::string RegistryAudience;    // "registry_audience": a valid realm
  std::string Realm;               // "registry_realm": a valid realm
  std::string KeyID;               // "registry_key_id": base64url
  std::string PublicKey;           // "registry_public_key": base64url
  std::string CandidateSHA256;     // "candidate_descriptor_sha256": base64url
  std::string ManifestSHA256;      // "manifest_envelope_sha256": base64url
  std::string BundleSHA256;        // "bundle_envelope_sha256": base64url
  std::vector<std::string> Roles;  // "product_roles": 1 to 5, strictly ascending
  std::uint64_t IssuedAtS = 0;     // "iat" = "nbf"
  std::uint64_t NotBeforeS = 0;    // "nbf"
  std::uint64_t ExpiresAtS = 0;    // "exp": after "iat", at most 31 days later

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using C = publicRegistryDelegationClaims;
    return cspwire::JSONMembers(
        JSONMember<&C::Version>("version"), JSONMember<&C::Issuer>("iss"),
        JSONMember<&C::Audience>("aud"), JSONMember<&C::ID>("jti"),
        JSONMember<&C::CompanyID>("company_id"),
        JSONMember<&C::RegistrationID>("registry_registration_id"),
        JSONMember<&C::KeyEpoch>("authority_key_epoch"),
        JSONMember<&C::Revision>("bootstrap_revision"), JSONMember<&C::Scope>("trust_scope"),
        JSONMember<&C::StableRoot>("stable_root"),
        JSONMember<&C::RegistryAudience>("registry_audience"),
        JSONMember<&C::Realm>("registry_realm"), JSONMember<&C::KeyID>("registry_key_id"),
        JSONMember<&C::PublicKey>("registry_public_key"),
        JSONMember<&C::CandidateSHA256>("candidate_descriptor_sha256"),
        JSONMember<&C::ManifestSHA256>("manifest_envelope_sha256"),
        JSONMember<&C::BundleSHA256>("bundle_envelope_sha256"),
        JSONMember<&C::Roles>("product_roles"), JSONMember<&C::IssuedAtS>("iat"),
        JSONMember<&C::NotBeforeS>("nbf"), JSONMember<&C::ExpiresAtS>("exp"));
  }
};

// The claims of a delegation payload by their own rules: a bounded JSON
// object (4096 bytes) of exactly the 21 members, none null; version 1; the
// three identifiers canonical UUIDs; revision and epoch 1 to 2^63 - 1; both
// registry texts valid realms; iat = nbf < exp <= iat + 2678400. The rules
// that need the profile, the authority and the artifacts are the verifier's.
// Errors: cspidentity::ErrAccountAuthority.
base::Result<publicRegistryDelegationClaims> parseRegistryDelegationClaims(base::ByteView payload);

// The account registry scope: id = SHA-256 of the deterministic CBOR map
// {1: kRegistryTrustScopeLabel, 2: "account_delegated", 3: audience,
// 4: issuer, 5: company, 6: registration}. The zero scope unless both ids are
// canonical UUIDs, the audience a valid realm and the issuer not empty.
RegistryTrustScope accountRegistryScope(std::string_view issuer, std::string_view companyID,
                                        std::string_view registrationID,
                                        std::string_view registryAudience);

class verifiedRegistryDelegation {
 public:
  const cspidentity::VerifiedAccountDocument& document() const { return document_; }
  // The compact document text as verified.
  const std::string& Compact() const { return document_.Compact(); }
  // The stable root (the account authority key as the registry's update root).
  ArtifactRootEntry root() const { return root_; }
  RegistryTrustScope scope() const { return scope_; }
  std::array<std::uint8_t, 32> profileSHA256() const { return profileSHA256_; }
  std::array<std::uint8_t, 32> manifestSHA256() const { return manifestSHA256_; }
  std::array<std::uint8_t, 32> bundleSHA256() const { return bundleSHA256_; }
  std::vector<std::string> roles() const { return roles_; }
  const std::string& companyID() const { return companyID_; }
  const std::string& registrationID() const { return registrationID_; }
  std::uint64_t issuedAtMS() const { return issuedAtMS_; }
  std::uint64_t expiresAtMS() const { return expiresAtMS_; }

  // Current at nowMS: issuedAtMS <= nowMS < expiresAtMS, the scope matching
  // the stable root's audience and the document current (its authority key
  // still packaged and valid).
  base::Error requireAt(std::uint64_t nowMS) const;
  // requireAt, and `profile` is the one it was verified with (SHA-256 of its
  // deterministic encoding) with its role among the delegation's roles.
  base::Error matchesProfile(std::uint64_t nowMS, const ArtifactTrustProfile& profile) const;

 private:
  friend base::Result<std::shared_ptr<const verifiedRegistryDelegation>> verifyRegistryDelegation(
      std::string_view, const ServiceRoutingManifestEnvelope&, std::uint64_t,
      const ArtifactTrustProfile&, const RegistryBundleUpdateEnvelope&);

  cspidentity::VerifiedAccountDocument document_;
  ArtifactRootEntry root_;
  RegistryTrustScope scope_;
  std::array<std::uint8_t, 32> profileSHA256_{};
  std::array<std::uint8_t, 32> manifestSHA256_{};
  std::array<std::uint8_t, 32> bundleSHA256_{};
  std::vector<std::string> roles_;
  std::string companyID_;
  std::string registrationID_;
  std::uint64_t issuedAtMS_ = 0;
  std::uint64_t expiresAtMS_ = 0;
};

// Verifies a compact delegation at nowMS against the profile's account
// authorities and the envelopes it names: the document and its claims; the
// roles (the local one included, each carried by the signing authority); the
// stable root equal to the signing authority key; the trust scope; both
// envelope digests byte-exact; both signatures by the stable root; a manifest
// with exactly one registry endpoint for the delegated realm and a bundle with
// exactly one key that is not the authority's and lasts until "exp"; revision
// and times equal to the claims'; the registry candidate descriptor's digest;
// every private CA of the endpoint valid now and until "exp" (read with
// OpenSSL); and matchesProfile. Errors: cspidentity::ErrAccountAuthority.
base::Result<std::shared_ptr<const verifiedRegistryDelegation>> verifyRegistryDelegation(
    std::string_view compact, const ServiceRoutingManifestEnvelope& manifestEnvelope,
    std::uint64_t nowMS, const ArtifactTrustProfile& profile,
    const RegistryBundleUpdateEnvelope& bundleEnvelope);

}  // namespace cspconnectioninfo
