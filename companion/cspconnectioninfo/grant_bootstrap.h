// What the account service grant, installation grant and presentation checks
// read of the registry bootstrap trust they rest on.
//
// These checks need only the handful of answers below, so they read the
// sealed VerifiedRegistryBootstrapTrust through this narrow view
// (GrantBootstrapOf) and keep a shared reference to it: a verified grant is
// re-checked against the same bootstrap before every use. The public checks
// take only the sealed trust; the forms that take any view are
// package-internal (grant_rules.h), so that tests can put a stand-in
// bootstrap (testkit/fake_grant_bootstrap.h) under the grant rules. An
// implementation is immutable and answers from several tasks at once. An
// unsealed bootstrap answers every question negatively:
// RequireCurrentAt fails, texts are empty, the scope is the all-zero one, the
// maximum statement expiry is 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/trust_scope.h"

namespace cspconnectioninfo {

// The account delegation behind an account-delegated bootstrap.
struct GrantDelegation {
  std::string CompanyID;       // lower-case UUID text
  std::string RegistrationID;  // lower-case UUID text
  std::string Issuer;          // issuer of the account authority that signed the delegation
  std::vector<std::string> ProductRoles;
};

class GrantBootstrap {
 public:
  virtual ~GrantBootstrap() = default;

  // Nothing when the whole authority is current at `now`; an error otherwise.
  virtual base::Error RequireCurrentAt(base::WallTime now) const = 0;
  // Audience of the artifact root entry the bootstrap rests on.
  virtual std::string RootAudience() const = 0;
  // Realm of the service routing manifest.
  virtual std::string Realm() const = 0;
  virtual RegistryTrustScope RegistryScope() const = 0;
  // Preferred key id of the registry trust bundle.
  virtual base::Bytes PreferredKeyID() const = 0;
  virtual std::uint64_t MaximumStatementExpiryMS() const = 0;
  // The delegation of an account-delegated bootstrap; nullopt for a
  // manufacturer bootstrap.
  virtual std::optional<GrantDelegation> DelegationContext() const = 0;
  // The customer runtime scope digest; an error when the preconditions fail.
  virtual base::Result<std::array<std::uint8_t, 32>> CustomerRuntimeScopeDigest() const = 0;
};

using GrantBootstrapRef = std::shared_ptr<const GrantBootstrap>;

class VerifiedRegistryBootstrapTrust;

// The view of a copy of `trust` (sealed or not).
GrantBootstrapRef GrantBootstrapOf(const VerifiedRegistryBootstrapTrust& trust);

}  // namespace cspconnectioninfo
