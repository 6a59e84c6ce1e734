// Helpers of the registry assignment tests: a signed-in client with a listed
// private context and companies, an artifact profile whose account authority
// signs assignments, and assignments minted by the trust factory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/accountapi/account_testing.h"
#include "companion/accountapi/contexts.h"
#include "companion/accountapi/registry_assignment.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspconnectioninfo/registry_delegation.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace accountapi::testing {

inline constexpr std::uint64_t kT0 = 1767225600000;  // a whole second
inline constexpr std::uint64_t kHourMS = 3600000;
inline constexpr std::string_view kAccountIssuer = "https://account.example";
// The company of the factory's delegated bootstrap.
inline constexpr std::string_view kDelegatedCompany = "6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kOtherCompany = "7e2a0b3c-4d5e-4f60-9b1c-2d3e4f5a6b7c";
inline constexpr std::string_view kZeroRevisionCompany = "8f3b1c4d-5e6f-4071-8c2d-3e4f5a6b7c8d";
inline constexpr std::string_view kAssignmentID = "3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

inline base::WallTime AtMS(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(std::int64_t(ms));
}

using Claims = testkit::TrustFactory::JSONObjectText;

// The trust side of assignments minted around t0 (a whole second, Unix ms):
// an artifact profile whose account authority signs them, the public
// registry selection they carry, and their claims.
class AssignmentTrust {
 public:
  explicit AssignmentTrust(std::uint64_t t0) : t0_(t0) { UseManufacturerProfile(); }

  // A manufacturer bootstrap of `role` issued 12 hours before t0 (so its
  // statements end 12 hours after it) whose profile lists the assignment
  // authority; its parts stay in `parts`.
  void UseManufacturerProfile(std::string_view role = "qs-companion") {
    parts = trust.ManufacturerBootstrap(role, t0_ - 12 * kHourMS);
    parts.Profile.AccountAuthorities = {Authority()};
    auto s = trust.SignBootstrap(parts);
    profile = ASSERT_VALUE(cspconnectioninfo::ParseArtifactTrustProfile(s.Profile));
    registry = "{\"mode\":\"manufacturer\",\"manifest_envelope\":" +
               Quoted(base::EncodeBase64url(s.Manifest)) +
               ",\"bundle_envelope\":" + Quoted(base::EncodeBase64url(s.Update)) + "}";
  }

  // The factory's account-delegated bootstrap for `company`; the profile
  // lists its delegation authority and the assignment authority.
  void UseDelegatedProfile(std::string_view company = kDelegatedCompany) {
    auto d = trust.AccountDelegatedBootstrap("qs-companion", t0_);
    d.Parts.Profile.AccountAuthorities.push_back(Authority());
    testkit::TrustFactory::SetClaim(d, "company_id", testkit::TrustFactory::JSONText(company));
    trust.BindDelegationClaims(d);
    // The factory derives the scope for its own company; derive it for this one.
    const auto scope = cspconnectioninfo::accountRegistryScope(
        d.Authority.Issuer, company, "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
        d.Parts.Manifest.Audience);
    testkit::TrustFactory::SetClaim(
        d, "trust_scope", testkit::TrustFactory::JSONText(base::EncodeBase64url(scope.ID().first)));
    auto s = trust.SignBootstrap(d.Parts);
    profile = ASSERT_VALUE(cspconnectioninfo::ParseArtifactTrustProfile(s.Profile));
    registry =
        "{\"mode\":\"account_delegated\",\"public_delegation\":" + Quoted(trust.SignDelegation(d)) +
        ",\"manifest_envelope\":" + Quoted(base::EncodeBase64url(s.Manifest)) +
        ",\"bundle_envelope\":" + Quoted(base::EncodeBase64url(s.Update)) + "}";
  }

  cspidentity::AccountAuthorityEntry Authority() {
    return trust.AccountAuthority(
        "account-authority", kAccountIssuer, t0_ - 24 * kHourMS, t0_ + 30 * 24 * kHourMS,
        authorityRoles, {"account_assignment", "account_presentation", "account_service_grant"});
  }

  // The 15 claims of a valid assignment for `selection` answering
  // `requestID`, issued at t0 for an hour.
  Claims ValidClaims(const ContextSelection& selection, std::string_view requestID) const {
    const std::uint64_t iat = t0_ / 1000;
    Claims c;
    c.Set("version", "1")
        .SetString("iss", kAccountIssuer)
        .SetString("aud", kAssignmentAudience)
        .SetString("jti", kAssignmentID)
        .SetString("principal_issuer", selection.snapshot.identity.issuer)
        .SetString("sub", selection.snapshot.identity.subject)
        .SetString("principal_kind", "user")
        .Set("context", "{\"kind\":" + Quoted(selection.choice.Kind) +
                            ",\"id\":" + Quoted(selection.choice.ID) + "}")
        .SetString("instance_jkt", selection.snapshot.identity.thumbprint)
        .SetString("request_id", requestID)
        .Set("revision", std::to_string(selection.choice.Revision))
        .Set("registry", registry)
        .Set("iat", std::to_string(iat))
        .Set("nbf", std::to_string(iat))
        .Set("exp", std::to_string(iat + 3600));
    return c;
  }

  std::string Sign(const Claims& claims, std::string_view typ = kAssignmentType) {
    return trust.SignAccountDocument(Authority(), typ, claims);
  }

  // The 25 claims of a valid service grant for `binding` under `assignment`
  // (whose selection is a company with revision 7) answering `requestID`,
  // issued at iatS for 900 s.
  static Claims GrantClaims(const RegistryAssignment& assignment,
                            const cspconnectioninfo::AccountServiceAdmissionBinding& binding,
                            std::string_view requestID, std::uint64_t iatS) {
    auto boot = cspconnectioninfo::GrantBootstrapOf(assignment.bootstrap());
    Claims c = testkit::TrustFactory::ServiceGrantClaims(*boot, binding, kAccountIssuer, iatS, 900);
    const ContextSelection& selection = *assignment.selection();
    const base::crypto::Digest32 hash = assignment.document().SHA256();
    c.SetString("principal_issuer", selection.snapshot.identity.issuer)
        .SetString("sub", selection.snapshot.identity.subject)
        .SetString("instance_jkt", selection.snapshot.identity.thumbprint)
        .Set("context", "{\"kind\":" + Quoted(selection.choice.Kind) +
                            ",\"id\":" + Quoted(selection.choice.ID) + "}")
        .SetString("request_id", requestID)
        .SetString("assignment_id", assignment.id())
        .SetString("assignment_sha256",
                   base::EncodeBase64url(base::ByteView(hash.data(), hash.size())))
        .Set("config_revision", std::to_string(assignment.revision()));
    return c;
  }

  testkit::TrustFactory trust;
  // The product roles the assignment authority signs for.
  std::vector<std::string> authorityRoles{"qs-companion"};
  testkit::TrustFactory::BootstrapParts parts;
  cspconnectioninfo::VerifiedArtifactProfile profile;
  std::string registry;

 private:
  std::uint64_t t0_;
};

// A signed-in client (account clock at kT0 + 1 s) listing its private
// context (with a registry) and three companies, and the trust of kT0.
class AssignmentFixture : public ::testing::Test, public AssignmentTrust {
 protected:
  // `source`, when given, is the client's authenticated time source.
  explicit AssignmentFixture(std::shared_ptr<accountsignin::accountTimeSource> source = nullptr)
      : AssignmentTrust(kT0), timeSource(std::move(source)) {
    ContextChoice priv = Private();
    priv.RegistryAvailable = true;
    requests.contextsBody = ContextsAnswer(
        kSubject, account.key.Thumbprint(),
        {ContextJSON(priv), ContextJSON(Choice(kDelegatedCompany, 7)),
         ContextJSON(Choice(kOtherCompany, 7)), ContextJSON(Choice(kZeroRevisionCompany, 0))});
    list = ASSERT_VALUE(Contexts(account.client, kBg, requests));
  }

  static ContextChoice Choice(std::string_view id, std::uint64_t revision) {
    return {"company", std::string(id), "Company", true, revision};
  }

  std::shared_ptr<ContextSelection> Select(std::string_view kind, std::string_view id) {
    return ASSERT_VALUE(SelectContext(account.client, &list, kind, id));
  }

  // The time source and the device time of the account clock (declared
  // first: the client reads them).
  std::shared_ptr<accountsignin::accountTimeSource> timeSource;
  std::atomic<std::uint64_t> deviceMS{kT0 + 1000};
  SignedIn account{[this](accountsignin::clientSettings& s) {
    s.device = [this] { return AtMS(deviceMS.load()); };
    s.time = timeSource;
  }};
  FakeRequests requests{account};
  ContextList list;
};

}  // namespace accountapi::testing
