// The discovery client: asks the registry which security relay to use and
// for security node statements, standing on the packaged registry bootstrap
// trust as the registry trust store still holds it, and on the authenticated
// time of a public time client of the same authority.
//
//   auto time = newPublicTimeClient(authority, anchor);
//   time->Refresh(ctx);
//   auto discovery = NewDiscoveryClientWithPublicTime(store, *time, bootstrap);
//   auto recommendation = discovery->RecommendSecurityRelay(ctx);
//
// The discovery client adopts the public time client's reference object (the
// two share it until either synchronises again) and renews it before each
// operation once it is older than 600 s. A recommended relay that runs as a
// security node is verified at the response's time bounds before it is
// handed out.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/public_time_client.h"
#include "companion/cspregistryv2/relay_recommendation.h"

namespace cspregistryv2 {

inline const base::FixedError ErrDiscoveryUnavailable{"Registry discovery unavailable"};
inline const base::FixedError ErrDiscoveryAuthorityUnavailable{
    "Registry discovery authority unavailable"};
inline const base::FixedError ErrDiscoveryAuthorityChanged{"Registry discovery authority changed"};
inline const base::FixedError ErrDiscoveryTimeAuthority{
    "Registry discovery time authority unavailable"};
inline const base::FixedError ErrDiscoveryTimeReference{
    "Registry discovery time reference unavailable"};
inline const base::FixedError ErrDiscoveryNodeRejected{
    "Registry discovery recommended node rejected"};

// What a discovery client asks of the registry trust store.
class bootstrapTrustStore {
 public:
  virtual ~bootstrapTrustStore() = default;
  // The store's wall clock.
  virtual base::WallTime TimeNow() const = 0;
  // Whether the store still holds `trust`'s authority as current, judged on
  // a view of the store whose clocks both read `at`.
  virtual base::Error RequireCurrentBootstrapVerifiedAt(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust, base::WallTime at) const = 0;
  // The same check of one trust for repeated use: each call of the result
  // with `at` is RequireCurrentBootstrapVerifiedAt(trust, at), judged afresh;
  // a store may derive what depends on the trust alone once, here. The
  // result may refer to this store, which must outlive it. By default it
  // calls RequireCurrentBootstrapVerifiedAt each time.
  virtual std::function<base::Error(base::WallTime)> BootstrapCheck(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const;
  // Runs `step` once as the store's bounded attempt for `trust` (a context
  // deadline at most 10 s ahead, the authority current before and unchanged
  // after the step) on a view of the store whose clocks both read `at`. The
  // store's own errors unchanged. A store that runs no attempts refuses with
  // ErrDiscoveryAuthorityUnavailable.
  virtual base::Error WithCurrentBootstrapVerifiedBoundedAttemptAt(
      const base::Context& ctx, const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
      base::WallTime at, const std::function<base::Error()>& step) const;
};

// The client trust over the packaged bootstrap (of a discovery client, or of
// a Mobile rendezvous party): the bootstrap current at the time asked and
// still held by the store at that time.
class verifiedBootstrapClientTrust final : public clientTrust {
 public:
  verifiedBootstrapClientTrust(std::shared_ptr<const bootstrapTrustStore> store,
                               cspconnectioninfo::VerifiedRegistryBootstrapTrust verified);

  // The bootstrap's bundle; else ErrDiscoveryAuthorityUnavailable.
  base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime t) const override;
  // ErrDiscoveryAuthorityChanged unless `bundle` is the one Load gives.
  base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                             base::WallTime t) const override;
  base::Error RequireCurrentEncoded(const cspidentity::RegistryTrustBundle& bundle,
                                    const std::optional<base::Bytes>& encoding,
                                    base::WallTime t) const override;

  const std::shared_ptr<const bootstrapTrustStore>& store() const { return store_; }
  const cspconnectioninfo::VerifiedRegistryBootstrapTrust& verified() const { return verified_; }

 private:
  const std::shared_ptr<const bootstrapTrustStore> store_;
  const cspconnectioninfo::VerifiedRegistryBootstrapTrust verified_;
  // store_'s check of verified_ (it refers to store_, which it does not outlive).
  const std::function<base::Error(base::WallTime)> check_;
  // The bootstrap bundle's encoding, made once: the bundle cannot change.
  const std::optional<base::Bytes> bundleEncoding_;

  // Load's checks without its copy of the bundle.
  bool currentAt(base::WallTime t) const;
};

class DiscoveryClient {
 public:
  // ensureRegistryTime, then a recommendation for the bootstrap's channel;
  // a relay with a node key digest is verified at the response time and
  // attached. Errors: ErrDiscoveryUnavailable; the time's, the operation's
  // and a node statement's ClockValidityError unchanged;
  // ErrDiscoveryNodeRejected for any other node failure or a node whose
  // endpoint is not the recommended relay.
  base::Result<RelayRecommendation> RecommendSecurityRelay(const base::Context& ctx);
  // ensureRegistryTime, then one node trust request; every error unchanged.
  base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> LookupSecurityNode(
      const base::Context& ctx, base::ByteView endpointID);
  base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> LookupSecurityNodeAddress(
      const base::Context& ctx, std::string_view host, std::uint64_t port);
  // The held reference's bounds (600 s), without any trust check.
  base::Result<registryTimeBounds> RegistryTimeBounds() const;
  // A synchronisation of the registry client.
  base::Error RefreshRegistryTime(const base::Context& ctx);

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  DiscoveryClient() = default;
  friend base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientWithPublicTime(
      std::shared_ptr<const bootstrapTrustStore>, const PublicTimeClient&,
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust&);

  std::shared_ptr<Client> client_;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust verified_;
};

// True when both trusts name the same valid registry scope id and their
// root, manifest body, registry bundle and registry endpoint encode to the
// same bytes.
bool samePublicTimeAuthority(const cspconnectioninfo::VerifiedRegistryBootstrapTrust& a,
                             const cspconnectioninfo::VerifiedRegistryBootstrapTrust& b);

// Builds a discovery client over `bootstrap` that adopts `publicTime`'s
// reference. Errors, in order: ErrDiscoveryTimeAuthority (another
// authority); ErrDiscoveryTimeReference (no bounds or no reference);
// ErrDiscoveryUnavailable (no store, or the trust does not load at the
// store's time); the clock's and the dialer's failures unchanged;
// ErrClientConfiguration; ErrIntervalCoverage (the bundle does not cover the
// adopted reference's interval).
base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientWithPublicTime(
    std::shared_ptr<const bootstrapTrustStore> store, const PublicTimeClient& publicTime,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap);

}  // namespace cspregistryv2
