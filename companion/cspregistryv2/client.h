// The registry client of one trust context.
//
// Every registry operation runs in two steps. Prepare builds, checks and
// encodes exactly one ServiceRequest into a preparedRequest without touching
// the network; execute sends exactly those bytes over one new connection and
// accepts one registry-signed response (client_exchange.h has the exchange):
//
//   auto client = cspregistryv2::Client::New(parts);
//   auto prepared = client->prepareWithAccount("lookup", payload, "", {});
//   auto body = client->execute(ctx, *prepared);
//
// Clocks. The client reads three clocks and nothing else for time: the device
// wall clock, an optional request clock that stamps issue times while no
// registry time is held, and the continuous clock, the only clock lifetimes
// and deadlines are measured on. While the client holds authenticated
// registry time, requests are stamped with its lower bound and validity is
// judged at its upper bound.
//
// A prepared request lives until the first of: 30 s of continuous time after
// preparation began; its ExpiresAtMS (issue + 30000 ms); its issue time more
// than 120 s away from the wall time; a wall reading more than 120 s before the
// highest one seen for it; a continuous reading below the highest one seen for
// it. Executing it does not consume it; a second execution sends the same
// bytes again.
//
// Transport of grants. A request carrying an account or installation grant,
// or an endpoint release, travels only over an endpoint whose carrier secures
// it (TLS); over a carrier-less endpoint it is refused before any connect,
// unless the endpoint's network policy is the loopback test policy.
//
// Concurrency: a client is shared by any number of tasks. Lock order:
// a prepared request's executeMu (or timeSyncMu, or a relay authorization's
// use marker), then the registry trust store's authority lock, then the
// request's stateMu, then the client's freshnessMu, then timeMu (read).
// Only executeMu, timeSyncMu and a use marker are held while the network is
// used (a relay attempt's dial also holds the store's lock). The trust
// context (Load, RequireCurrent) and the authority's validateAt take the
// store's lock, so neither is ever called under stateMu or freshnessMu: a
// relay attempt holds that lock while it takes stateMu. The one exception is
// a producer client's requireFresh, which asks the store under both; it is
// safe only because producer clients run no relay attempts. Since the store's
// lock is held across a dial, no timer callback takes it: the watchers'
// checks run on workers (base/worker_pool.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/checked_bundle.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspregistryv2/client_hooks.h"
#include "companion/cspregistryv2/wire.h"
#include "mediaworker/continuous/clock.h"

namespace cspregistryv2 {

class fixedRegistryEndpointDialer;

inline const base::FixedError ErrRequestUnavailable{"public identity request unavailable"};
inline const base::FixedError ErrMobileRequestAuthority{
    "Mobile Registry request authority unavailable"};
inline const base::FixedError ErrMobileRequestPurpose{"Mobile Registry request purpose rejected"};
inline const base::FixedError ErrTrustUnavailable{"Registry trust unavailable"};
inline const base::FixedError ErrAuthorityUnavailable{"Registry authority unavailable"};
inline const base::FixedError ErrAuthorityChanged{"Registry authority changed"};
inline const base::FixedError ErrIntervalAuthority{"Registry time interval authority unavailable"};
inline const base::FixedError ErrIntervalCoverage{
    "Registry authority does not cover authenticated interval"};
inline const base::FixedError ErrRequestExpired{"Registry request expired"};
inline const base::FixedError ErrPreparedExpired{"Registry prepared request expired"};
inline const base::FixedError ErrPreparedUnavailable{"Registry prepared request unavailable"};
inline const base::FixedError ErrPreparedClock{"Registry prepared request clock unavailable"};
inline const base::FixedError ErrWallClockRolledBack{"Registry request wall clock rolled back"};

inline constexpr base::Duration kPreparedLifetime = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kWallRollbackAllowance{120000};

// One connection for one exchange. The check is the exchange's guard: the
// dial may call it while it dials and gives up when it fails.
using DialFunc = std::function<base::Result<std::unique_ptr<cspcarrier::Conn>>(
    const base::Context& ctx, const std::function<base::Error()>& check)>;

// What a client's dial reaches: the endpoint's carrier and network policy.
struct RegistryTransport {
  std::string Carrier;        // "" (plain TCP) or "https"
  std::string NetworkPolicy;  // the endpoint's network policy

  static RegistryTransport ForEndpoint(const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
    return {endpoint.Carrier, endpoint.NetworkPolicy};
  }
  // Whether grants and endpoint releases may travel over it.
  bool carriesGrants() const {
    return Carrier == cspconnectioninfo::kCarrierHTTPS ||
           NetworkPolicy == cspconnectioninfo::kPolicyLoopback;
  }
};

// What a client is built from. Absent parts make the operations that need
// them refuse.
struct ClientParts {
  std::shared_ptr<const clientTrust> trust;
  DialFunc dial;
  DialFunc mediaDial;
  RegistryTransport transport;
  base::Random* random = nullptr;  // outlives the client
  std::function<base::WallTime()> wallClock;
  std::function<base::WallTime()> requestClock;  // may be absent
  std::shared_ptr<continuous::Clock> continuous;
  std::shared_ptr<const authenticatedClientAuthority> authority;  // may be absent
  std::shared_ptr<const authenticatedTime> registryTime;          // may be absent
  // Discovery clients only: the dialer whose copy, with the 24-hour TLS
  // clock, carries their time queries.
  std::shared_ptr<const fixedRegistryEndpointDialer> bootstrapDialer;
};

// One prepared ServiceRequest. Created by a client's prepare step; the
// operation layer may amend it before execution (owner fields of a
// challenge, a write gate, a Mobile publication) and must keep `request` and
// `encoded` equal when it does. Not copyable; shared by handle.
class preparedRequest : public std::enable_shared_from_this<preparedRequest> {
 public:
  preparedRequest() = default;
  preparedRequest(const preparedRequest&) = delete;
  preparedRequest& operator=(const preparedRequest&) = delete;
  ~preparedRequest();

  std::shared_ptr<AccountAdmissionWriteGate> accountWriteGate;
  std::shared_ptr<const mobileRoutePublication> mobilePublication;
  std::shared_ptr<const mobileAdmissionAuthority> mobileAuthority;
  std::mutex executeMu;        // held for a whole execution
  mutable std::mutex stateMu;  // guards the high-water marks and request/encoded
  ServiceRequest request;
  base::Bytes encoded;
  base::WallTime preparedWall;
  std::int64_t continuousDeadline = 0;
  std::int64_t continuousHighWater = 0;
  base::WallTime wallHighWater;
  const Client* owner = nullptr;                          // identity only
  std::shared_ptr<const authenticatedTime> responseTime;  // read under executeMu
  // SHA-256 of the last `encoded` whose parsed request passed
  // ValidateOperationPayload, so that a match repeated on unchanged bytes
  // (the relay opening asks before every handshake byte) does not verify
  // the payload's signature again; guarded by stateMu.
  mutable std::optional<std::array<std::uint8_t, 32>> validatedEncodingSHA256;

  // The clocks read for this request: stateMu, then the client's
  // freshnessMu. Errors: ErrPreparedUnavailable, ErrPreparedClock (for
  // every failed check, a rolled-back wall clock included).
  base::Result<std::pair<base::WallTime, std::int64_t>> captureAndAdvanceClocks(
      const Client& client);
  // With stateMu held: w and the mark non-zero, c >= 0 and not below the
  // continuous mark (ErrPreparedClock); the wall mark at most 120 s after w
  // (ErrWallClockRolledBack); then both marks advance.
  base::Error checkAndAdvanceClocksLocked(base::WallTime w, std::int64_t c);
};

// A bundle held for checks at many stages: its form judged once
// (cspidentity::CheckedBundle) and its deterministic encoding made once, so
// each check reads only the preferred key's window and compares bytes.
// Immutable.
class heldRegistryBundle {
 public:
  explicit heldRegistryBundle(cspidentity::RegistryTrustBundle bundle);

  const cspidentity::RegistryTrustBundle& bundle() const { return checked_.bundle(); }
  // True exactly when bundle().ValidateAt(now, 0) passes.
  bool currentAt(base::WallTime now) const { return checked_.CurrentAt(now); }
  // nullopt when the bundle cannot be encoded (it then equals no bundle).
  const std::optional<base::Bytes>& encoding() const { return encoding_; }

 private:
  cspidentity::CheckedBundle checked_;
  std::optional<base::Bytes> encoding_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientParts parts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Clocks -----------------------------------------------------------
  // The client's wall time: the registry time's upper bound while one is held
  // (the zero time once its bounds cannot be had), else the device clock.
  base::WallTime wallNow() const;
  base::WallTime TimeNow() const { return wallNow(); }
  // The device wall clock; the zero time without one.
  base::WallTime deviceWallNow() const;
  // The issue time for a new request; a TimeReferenceError of kind
  // "freshness" on any failure.
  base::Result<base::WallTime> requestNow() const;
  // A continuous reading; the clock's error, or an error without a clock.
  base::Result<std::int64_t> continuousNow() const;

  // ---- Authority and bundle ----------------------------------------------
  base::Error requireAuthorityCurrent(base::WallTime now) const;
  base::Error requireFreshOnly(base::WallTime now, std::int64_t reading) const;
  base::Result<cspidentity::RegistryTrustBundle> loadCurrentBundle(base::WallTime now) const;
  base::Error requireCurrentBundle(base::WallTime now,
                                   const cspidentity::RegistryTrustBundle& bundle) const;
  // The same for a held bundle: the same checks and answer.
  base::Error requireCurrentBundle(base::WallTime now, const heldRegistryBundle& bundle) const;
  // Passes while no registry time is held; otherwise the bundle must be
  // valid and current at both bounds, and so must the authority if any.
  // Every failure: ErrIntervalCoverage.
  base::Error validateRegistryIntervalTrust(const cspidentity::RegistryTrustBundle& bundle) const;
  base::Error validateRegistryIntervalTrust(const heldRegistryBundle& bundle) const;

  // ---- Registry time (client_registry_time.cpp) ----------------------------
  // Nothing when the held reference still has bounds (600 s); otherwise
  // synchronizeRegistryTime, whose failure is returned unchanged.
  base::Error ensureRegistryTime(const base::Context& ctx);
  // One acquisition on a temporary client and, on success, the installation
  // of its reference; client_registry_time.h lists the failures.
  base::Error synchronizeRegistryTime(const base::Context& ctx);
  // One acquisition on this client, without installing.
  base::Result<std::shared_ptr<const authenticatedTime>> bootstrapTime(
      const base::Context& ctx) const;
  // The TLS clock of a time query: the held reference's upper bound (24-hour
  // sample) or the device clock, when the trust loads a bundle then; else
  // the zero time, which makes a TLS dial refuse.
  base::WallTime bootstrapTimeQueryTLSNow() const;
  // `reference` narrowed by a verified response body whose execution
  // captured continuous instant `captured`: the response's issue time and
  // the time since the capture bound the registry's time more tightly.
  // Errors: ErrResponseTimeFreshness (more than 10 s since the capture, or a
  // clock failure), the sample's error, ErrResponseTimeContradicts (issued
  // after the upper bound). A response too old to narrow returns `reference`.
  base::Result<std::shared_ptr<const authenticatedTime>> boundResponseTime(
      std::shared_ptr<const authenticatedTime> reference, std::int64_t captured,
      const ServiceResponseBody& body) const;

  // ---- Preparation ---------------------------------------------------------
  // Builds, checks and encodes one request. Every refusal is
  // ErrRequestUnavailable, except ErrMobileRequestAuthority and
  // ErrMobileRequestPurpose and the issue clock's TimeReferenceError. No
  // network use.
  base::Result<std::shared_ptr<preparedRequest>> prepareAdmissionRequest(
      std::string_view operation, base::ByteView payload, std::string_view accountGrant,
      std::shared_ptr<const mobileAdmissionAuthority> mobileAuthority,
      std::string_view installationGrant, base::ByteView endpointRelease) const;
  base::Result<std::shared_ptr<preparedRequest>> prepareWithAccount(
      std::string_view operation, base::ByteView payload, std::string_view accountGrant,
      base::ByteView endpointRelease) const {
    return prepareAdmissionRequest(operation, payload, accountGrant, nullptr, "", endpointRelease);
  }

  // ---- Execution (client_exchange.cpp) ----------------------------------
  // Runs one prepared request against the registry and returns the verified
  // response body (client_exchange.h lists the failures).
  base::Result<ServiceResponseBody> execute(const base::Context& ctx,
                                            preparedRequest& prepared) const;

  // Resolves a join binding: one "join_lookup" with `lookupRequest` as
  // payload; the "ok" Result of 1 to 4096 bytes. Preparation errors pass
  // unchanged; every other failure is a registryExecutionFailure with an
  // empty stage.
  base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                               base::ByteView lookupRequest) const;

  // Installs or replaces the registry time.
  void installRegistryTime(std::shared_ptr<const authenticatedTime> time);
  std::shared_ptr<const authenticatedTime> registryTimeReference() const;

  // The parts, read-only.
  const ClientParts& parts() const { return parts_; }

 private:
  explicit Client(ClientParts parts) : parts_(std::move(parts)) {}
  friend class preparedRequest;

  ClientParts parts_;
  mutable std::shared_mutex timeMu_;
  std::shared_ptr<const authenticatedTime> registryTime_;  // guarded by timeMu_
  mutable std::mutex freshnessMu_;
  std::mutex timeSyncMu_;  // one synchronisation at a time; before timeMu_
};

// True for a set instant at or after the Unix epoch.
bool notBefore1970(base::WallTime t);

// The first key of the bundle whose KeyID is the preferred id (constant time),
// as a copy; nullopt when none matches.
std::optional<cspidentity::RegistryTrustKey> preferredTrustKey(
    const cspidentity::RegistryTrustBundle& bundle);

// now set and not before 1970, and the request's receipt window holds at it;
// else ErrRequestExpired.
base::Error validateClientRequestWindow(base::WallTime now, const ServiceRequest& request);

// Both instants set, now not before 1970, 0 <= reading <= deadline, and the
// request window; else ErrPreparedExpired.
base::Error validatePreparedLifetime(base::WallTime preparedWall, std::int64_t deadline,
                                     base::WallTime now, std::int64_t reading,
                                     const ServiceRequest& request);

// validatePreparedLifetime for a request whose shape check has passed and
// which has not changed since: the same checks without the shape check.
base::Error validateShapedPreparedLifetime(base::WallTime preparedWall, std::int64_t deadline,
                                           base::WallTime now, std::int64_t reading,
                                           const ServiceRequest& request);

// True when all 13 fields are equal; byte fields in constant time.
bool sameServiceRequest(const ServiceRequest& a, const ServiceRequest& b);

}  // namespace cspregistryv2
