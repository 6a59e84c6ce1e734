// A registry bootstrap trust stand-in for the grant and presentation checks,
// for tests only: every answer is a public field a test sets, and
// RequireCurrentAt passes exactly inside [NotBeforeMS, NotAfterMS]. The checks
// that take it are the package-internal forms of grant_rules.h, which this
// header brings in; production code reaches only the sealed forms.
//
//   auto bootstrap = std::make_shared<testkit::FakeGrantBootstrap>();
//   bootstrap->MaximumExpiryMS = kT0 * 1000 + 600000;
//   auto delegated = testkit::FakeGrantBootstrap::Delegated(companyID, registrationID, issuer);
#pragma once

#include <memory>

#include "base/hash.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/cspidentity/account_authority.h"

namespace testkit {

struct FakeGrantBootstrap : cspconnectioninfo::GrantBootstrap {
  bool Sealed = true;
  std::uint64_t NotBeforeMS = 0;
  std::uint64_t NotAfterMS = (std::uint64_t(1) << 63) - 1;
  std::string Audience = "registry.test";
  std::string RealmText = "test.realm";
  cspconnectioninfo::RegistryTrustScope Scope =
      cspconnectioninfo::manufacturerRegistryScope("registry.test");
  base::Bytes PreferredKey = base::Bytes(32, 0x4B);
  std::uint64_t MaximumExpiryMS = (std::uint64_t(1) << 63) - 1;
  std::optional<cspconnectioninfo::GrantDelegation> Delegation;
  // How often RequireCurrentAt was asked, so a test can show that a check
  // refused before it consulted the bootstrap.
  mutable int RequireCurrentCalls = 0;

  // An account-delegated bootstrap of that company and registration, with
  // its own scope id.
  static std::shared_ptr<FakeGrantBootstrap> Delegated(std::string companyID,
                                                       std::string registrationID,
                                                       std::string issuer) {
    auto b = std::make_shared<FakeGrantBootstrap>();
    std::array<std::uint8_t, 32> id{};
    id.fill(0x5D);
    b->Scope = cspconnectioninfo::RegistryTrustScope::FromDerivation(id, "registry.test");
    b->Delegation =
        cspconnectioninfo::GrantDelegation{std::move(companyID),
                                           std::move(registrationID),
                                           std::move(issuer),
                                           {"qs-companion", "qs-desktop", "qs-link", "qs-mobile"}};
    return b;
  }

  base::Error RequireCurrentAt(base::WallTime now) const override {
    ++RequireCurrentCalls;
    auto ms = now.UnixMillis();
    if (!Sealed || !ms || *ms < 0 || std::uint64_t(*ms) < NotBeforeMS ||
        std::uint64_t(*ms) > NotAfterMS)
      return base::Error::Fixed("Registry bootstrap authority unavailable");
    return {};
  }
  std::string RootAudience() const override { return Sealed ? Audience : ""; }
  std::string Realm() const override { return Sealed ? RealmText : ""; }
  cspconnectioninfo::RegistryTrustScope RegistryScope() const override {
    return Sealed ? Scope : cspconnectioninfo::RegistryTrustScope();
  }
  base::Bytes PreferredKeyID() const override { return Sealed ? PreferredKey : base::Bytes(); }
  std::uint64_t MaximumStatementExpiryMS() const override { return Sealed ? MaximumExpiryMS : 0; }
  std::optional<cspconnectioninfo::GrantDelegation> DelegationContext() const override {
    return Sealed ? Delegation : std::nullopt;
  }
  // The digest of the customer runtime scope record, as the sealed record
  // computes it.
  base::Result<std::array<std::uint8_t, 32>> CustomerRuntimeScopeDigest() const override {
    auto [id, valid] = Scope.ID();
    if (!Sealed || !valid || PreferredKey.size() != 32)
      return base::Fail(cspidentity::ErrAccountAuthority);
    cspconnectioninfo::CustomerRuntimeScopeRecord record;
    record.Mode = Delegation ? "account_delegated" : "manufacturer";
    record.ScopeID = id;
    if (Delegation) record.RegistrationID = Delegation->RegistrationID;
    record.RegistryRealm = RealmText;
    std::copy(PreferredKey.begin(), PreferredKey.end(), record.PreferredKeyID.begin());
    auto encoded = record.Encode();
    if (!encoded) return base::Fail(encoded.error());
    return base::crypto::Sha256(*encoded);
  }
};

}  // namespace testkit
