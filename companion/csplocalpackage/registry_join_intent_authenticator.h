// The Join host's intent authentication for product connections: the
// controller a join intent names is looked up at the Registry with one signed
// join binding lookup, and the Registry's signed answer is checked against
// the Registry trust bundle of the connection information the run issued.
//
// One authenticator serves one product connection run. Construction installs
// the connection's Registry trust in the package's trust store (refusing a
// rollback or substitution); each call then, in order:
//   - refuses an intent time of zero ("Companion Agent lookup rejected")
//     before the identity is read or the Registry asked;
//   - reads the companion identity, which must be the trust's companion;
//   - requires the trust's Registry authority to be the store's current one;
//   - takes the cached lookup verifier, or builds one when none is cached or
//     the bundle's digest changed (the verifier's record of consumed answers
//     is thus shared by every intent under one bundle);
//   - builds the lookup at the request clock (30 s lifetime), asks the
//     Registry under a 30 s child context, stamps the receipt, checks the
//     receipt window, verifies the answer and requires the authority again;
//   - returns the controller's binding whose authority effect runs each
//     commit through the store's WithCurrentVerified for the trust.
// Failures after the request clock are AuthenticationFailure kinds 1 to 5
// (or what safeProductFailureCategory recognises in the cause, such as a
// Registry time reference error or an ended context); an observeAuthenticated
// error of any text becomes ErrAgentProjectionRejected. The identity key copy
// is wiped on every way out.
//
// Concurrency: calls may run at once. The verifier cache's mutex is held only
// for the digest comparison and a verifier's construction, never across the
// Registry lookup; the verifier serialises its own consumed answers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/join_lookup_verifier.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspsessionhosts/join_host_types.h"

namespace csplocalpackage {

class LocalPackage;

inline const base::FixedError ErrJoinRegistryAuthenticatorUnavailable{
    "Companion Join Registry authenticator unavailable"};
inline const base::FixedError ErrRegistryTrustInstallationRejected{
    "Companion Registry trust installation rejected"};
inline const base::FixedError ErrAgentLookupRejected{"Companion Agent lookup rejected"};
inline const base::FixedError ErrCompanionIdentityUnavailableForJoin{
    "Companion identity unavailable"};
inline const base::FixedError ErrLocalIdentityMismatch{
    "local Companion identity does not match verified connection"};
inline const base::FixedError ErrCurrentRegistryTrustUnavailable{
    "current Companion Registry trust unavailable"};
inline const base::FixedError ErrCurrentRegistryTrustRejected{
    "current Companion Registry trust rejected"};
inline const base::FixedError ErrAgentProjectionRejected{
    "Agent product identity projection rejected"};

inline constexpr std::chrono::seconds kJoinLookupRequestLifetime{30};
inline constexpr std::chrono::seconds kJoinLookupCallLimit{30};

// The Registry's "join_lookup" operation (the post-join owner's Registry
// client in a product run).
class JoinBindingResolver {
 public:
  virtual ~JoinBindingResolver() = default;
  virtual base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                                       base::ByteView request) const = 0;
};

// A Registry client as the resolver (null for a null client).
std::shared_ptr<const JoinBindingResolver> joinBindingResolverOf(
    std::shared_ptr<const cspregistryv2::Client> client);

struct RegistryJoinAuthenticatorConfig {
  std::shared_ptr<const JoinBindingResolver> Registry;  // required
  // The issued connection's trust: product role "qs-companion", the
  // companion's binding and the Registry trust bundle.
  cspconnectioninfo::VerifiedTrust Trust;
  base::Random* Random = nullptr;              // null: the system's secure source
  std::function<base::WallTime()> Now;         // receipt clock; required
  std::function<base::WallTime()> requestNow;  // request clock; required
  // Called after a successful authentication; optional.
  std::function<base::Error(base::ByteView intent, const cspidentity::Binding& controller,
                            cspjoinflow::Time intentTime)>
      observeAuthenticated;
};

// The verifier shared by one authenticator's intents: kept while the trust
// bundle's digest stays the same, replaced when it changes. Thread-safe; the
// lock covers only the comparison and the construction.
class joinLookupVerifierCache {
 public:
  // The cached verifier when its digest equals `digest` in every byte (the
  // comparison ORs the XOR of all 32 bytes), else a new one built from
  // `bundle` (minimum revision its own) at `at` and cached with the digest.
  // A failed build leaves the cache as it was and gives
  // ErrCurrentRegistryTrustRejected.
  base::Result<std::shared_ptr<cspidentity::JoinLookupResponseVerifier>> verifierFor(
      const cspidentity::RegistryTrustBundle& bundle, const std::array<std::uint8_t, 32>& digest,
      base::WallTime at);

 private:
  std::mutex mu_;
  std::shared_ptr<cspidentity::JoinLookupResponseVerifier> verifier_;
  std::array<std::uint8_t, 32> digest_{};
};

// The authenticator for `pkg` (which must outlive it). Errors, in order:
// ErrJoinRegistryAuthenticatorUnavailable (no package, no Registry, a
// product role other than "qs-companion"), ErrRegistryTimeUnavailable (no
// Now or requestNow), ErrRegistryTrustInstallationRejected (the trust store
// refused the trust). Keeps its own copy of the configuration.
base::Result<cspsessionhosts::JoinIntentAuthenticator> newRegistryJoinIntentAuthenticator(
    LocalPackage* pkg, RegistryJoinAuthenticatorConfig config);

}  // namespace csplocalpackage
