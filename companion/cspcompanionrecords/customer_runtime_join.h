// Package cspcompanionrecords: the companion runtime's customer runtime
// admission.
//
// When a product connection runs, customerJoinPolicyVerifier decides from the
// product's embedded trust whether every Join must carry a customer runtime
// reservation. When it must, it returns the Join host's verifier function:
// for each Join whose offer announces a policy it reads the token's kind from
// its header (customerReservationKind, never trusted: the signature is
// checked later), binds the check to the controller, this companion, the
// connection's registry scope and the exact Join intent, verifies the
// reservation at the authenticated registry time and returns one
// customerRuntimeAdmission. That admission travels with the attachment's join
// approval to the first application channel, where the application
// initialization activates it.
//
// Every refusal on the Join side is ErrRuntimeAuthorityUnavailable, with no
// detail of the document; only the scope digest's error, the document
// verifiers' constructor errors and (on the runtime verifiers) the context's
// error pass through.
//
// Ports: LocalPackagePorts (the packaged product and its connection lock) and
// ProductConnection (the active product connection) are small interfaces;
// the runtime supplies them.
//
//   auto policy = customerJoinPolicyVerifier(package, connection);
//   if (!policy) return policy.error();                 // the run fails
//   if (policy->required) host.verify = policy->verify;  // else no reservations
//   auto admission = policy->verify(ctx, offer, controller, intent, token);
//   auto pending = (*admission)->pendingPolicy();        // to the Join runtime
//
// Locks: a customerRuntimeAdmission's `mu` guards `started`, `owner` and
// `active`; every other field is fixed at creation, except `transcript`,
// which the Join host sets on the Join's task before it shares the admission.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/pending_policy.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoinflow/manager.h"
#include "mediaworker/continuous/clock.h"

namespace cspcustomeraccess {
class Owner;
}

namespace cspcompanionrecords {

using Digest = cspcustomeraccess::Digest;

inline constexpr std::string_view kProductRoleCompanion = "qs-companion";

// The active product connection.
class ProductConnection {
 public:
  virtual ~ProductConnection() = default;
  // The customer runtime scope digest of the connection trust.
  virtual base::Result<Digest> CustomerRuntimeScopeDigest() const = 0;
  // The companion's own identity binding in the connection trust.
  virtual cspidentity::Binding CompanionBinding() const = 0;
  // Whether the connection's registry bootstrap trust carries an account
  // delegation context.
  virtual bool AccountDelegatedBootstrap() const = 0;
};

// The packaged product.
class LocalPackagePorts {
 public:
  virtual ~LocalPackagePorts() = default;
  // The embedded artifact trust profile verified for this build, its release
  // channel and the role "qs-companion".
  virtual base::Result<cspconnectioninfo::VerifiedArtifactProfile> EmbeddedTrustProfile() const = 0;
  // A new registry time source from the packaged registry time bootstrap.
  virtual base::Result<std::shared_ptr<RegistryTimeSource>> NewRegistryTime() const = 0;
  // A copy of the connection's signed connection-information envelope, taken
  // under the package's connection lock (empty when there is none).
  virtual base::Bytes ConnectionEnvelope(const ProductConnection& connection) const = 0;
  // Success while `connection` is the package's current maintenance
  // publication of the envelope whose SHA-256 is `envelopeSHA256`.
  virtual base::Error RequireCurrentPublication(const ProductConnection& connection,
                                                const Digest& envelopeSHA256) const = 0;
  // The continuous clock of reservation lifetimes; null: the system clock.
  virtual std::shared_ptr<continuous::Clock> RuntimeClock() const { return nullptr; }
};

// The embedded runtime authority: the account policy of the verified
// embedded profile, when it supports "account_runtime_lease". Every failure
// is ErrRuntimeAuthorityUnavailable.
base::Result<cspidentity::AccountVerificationPolicy> embeddedRuntimeAuthority(
    const LocalPackagePorts& package);

// Admission verifiers of one Join, each with its own registry time source.
// Failures of the authority or the time source: ErrRuntimeAuthorityUnavailable;
// the document verifier's constructor error unchanged.
base::Result<std::shared_ptr<ProductCustomerRuntimeVerifier>> NewCustomerAdmissionVerifier(
    const LocalPackagePorts& package, const cspcustomeraccess::AdmissionBinding& binding);
base::Result<std::shared_ptr<ProductInstallationRuntimeVerifier>> NewInstallationAdmissionVerifier(
    const LocalPackagePorts& package, const cspcustomeraccess::AdmissionBinding& binding);

// Whether `token` is an installation reservation (true) or a registered one
// (false), read from its header alone; anything else is
// ErrRuntimeAuthorityUnavailable.
base::Result<bool> customerReservationKind(std::string_view token);

// The installation part of an admission.
struct installationRuntimeAdmission {
  cspcustomeraccess::InstallationReservedPolicy reserved;
  std::shared_ptr<ProductInstallationRuntimeVerifier> verifier;
  std::shared_ptr<ProductInstallationRuntimeVerifier> active;  // guarded by the admission's mu
};

// One Join's verified reservation.
class customerRuntimeAdmission {
 public:
  // Registered: kind 1 while the reservation lasts, then
  // cspcustomeraccess::ErrProofRejected. Installation: kind 2 when the
  // registered slots are empty. A malformed admission:
  // ErrRuntimeAuthorityUnavailable.
  base::Result<cspcustomeraccess::PendingPolicy> pendingPolicy() const;
  // pendingPolicy's error, else the pending policy's RequireCurrent.
  base::Error requireCurrent() const;

  // Fixed at creation.
  cspcustomeraccess::ReservedPolicy reserved;  // empty for an installation
  std::shared_ptr<installationRuntimeAdmission> installation;
  std::shared_ptr<ProductCustomerRuntimeVerifier> verifier;  // absent for an installation
  std::shared_ptr<const LocalPackagePorts> product;
  std::shared_ptr<const ProductConnection> connection;
  cspidentity::Binding controller;  // the admission's own copy
  // Set by the Join host after the local consent.
  Digest transcript{};

  mutable std::mutex mu;
  bool started = false;                                    // guarded by mu
  std::shared_ptr<cspcustomeraccess::Owner> owner;         // guarded by mu
  std::shared_ptr<ProductCustomerRuntimeVerifier> active;  // guarded by mu

  std::string String() const { return "customer runtime admission [redacted]"; }
};
void PrintTo(const customerRuntimeAdmission& a, std::ostream* os);

// The Join host's verifier: called when the offer announces a customer
// runtime policy, with the controller's binding, the Join intent frame bytes
// and the reservation token.
using CustomerJoinVerifier = std::function<base::Result<std::shared_ptr<customerRuntimeAdmission>>(
    const base::Context& ctx, const cspjoinflow::OfferSummary& offer,
    const cspidentity::Binding& controller, base::ByteView intent, std::string_view token)>;

struct CustomerJoinPolicy {
  bool required = false;        // every Join must carry a reservation
  CustomerJoinVerifier verify;  // set when required
};

// Once per product connection run. An embedded trust without a usable
// "account_runtime_lease" policy: not required, no function, no error.
base::Result<CustomerJoinPolicy> customerJoinPolicyVerifier(
    std::shared_ptr<const LocalPackagePorts> package,
    std::shared_ptr<const ProductConnection> connection);

}  // namespace cspcompanionrecords
