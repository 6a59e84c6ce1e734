// What an authenticated registry client stands for: the record that the
// authenticated constructors (authenticated_client.h) build from a verified
// connection trust or from the companion's producer trust, and the checks it
// applies before the client prepares a ticket request.
//
//   auto authority = newAuthenticatedClientAuthority(now, verified);
//   authority->requireCurrentFn = ...;        // filled by the constructor, then shared
//   client parts.authority = authority;       // read-only from here on
//
// The record holds copies only: the registry bundle, the product role, the
// registry and relay endpoint ids, the connection information id, route
// handle and expiry (zero for the producer), the companion's binding with its
// encoding and digest, the manifest's digest and the root and manifest
// windows. Its data never changes after the factory returns; the callbacks
// are set once by the constructor before the record is shared.
//
// Checks:
//   validateAt              windows, bundle and requireCurrentFn at a time
//   acceptsRendezvousProof  a relay registration proof made for exactly this
//                           connection, companion, manifest and relay, with the
//                           role the product role allows and the expiry bound
//                           min(issue + 300000 ms, connection expiry)
//   acceptsPostJoinProof    a post-join request signed by the right requester,
//                           carrying a capability signed by the companion for
//                           this connection and, for a retry controller, a
//                           valid retry release; decided in a fixed order
//                           (signature, capability, release, connection,
//                           encoding, capability match, parent, context)
// Each check reports only its own fixed texts; the verifiers' errors stay
// inside. Checks read the record only and may run on many tasks at once.
//
// Relay attempts. runRelayAttempt (connection clients only) is the registry
// trust store's bounded attempt: the step runs while the store's authority
// lock is held. The step, and everything it calls, must therefore not call
// into the store again (a re-entrant call is refused at once, so it fails
// rather than deadlocks): reading the store's TimeNow or RequestTime and a
// relay authorization's fresh check are fine; loading the trust bundle,
// requireCurrent, validateAt or any client operation that asks the store
// is not.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/checked_bundle.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspregistryv2/client_hooks.h"

namespace cspregistryv2 {

inline const base::FixedError ErrAuthenticatedAuthorityRejected{
    "authenticated Registry authority rejected"};
inline const base::FixedError ErrAuthenticatedProducerAuthorityRejected{
    "authenticated Registry producer authority rejected"};
inline const base::FixedError ErrAuthenticatedAuthorityUnavailable{
    "authenticated Registry authority unavailable"};
inline const base::FixedError ErrAuthenticatedAuthorityExpired{
    "authenticated Registry authority expired"};
inline const base::FixedError ErrAuthenticatedAuthorityChanged{
    "authenticated Registry authority changed"};

inline const base::FixedError ErrRendezvousAuthorityUnavailable{
    "authenticated Rendezvous authority unavailable"};
inline const base::FixedError ErrRendezvousContextRejected{
    "authenticated Rendezvous context rejected"};
inline const base::FixedError ErrRendezvousControllerRole{
    "authenticated Rendezvous controller role rejected"};
inline const base::FixedError ErrRendezvousEndpointRole{
    "authenticated Rendezvous endpoint role rejected"};

inline const base::FixedError ErrPostJoinAuthorityUnavailable{
    "authenticated post-Join authority unavailable"};
inline const base::FixedError ErrPostJoinProofRejected{"authenticated post-Join proof rejected"};
inline const base::FixedError ErrPostJoinIdentities{"authenticated post-Join identities rejected"};
inline const base::FixedError ErrPostJoinSignature{
    "authenticated post-Join requester signature rejected"};
inline const base::FixedError ErrPostJoinSignedCapability{
    "authenticated post-Join signed capability rejected"};
inline const base::FixedError ErrPostJoinRetryRelease{
    "authenticated post-Join retry release rejected"};
inline const base::FixedError ErrPostJoinConnectionInfo{
    "authenticated post-Join ConnectionInfo rejected"};
inline const base::FixedError ErrPostJoinServiceEncoding{
    "authenticated post-Join service encoding rejected"};
inline const base::FixedError ErrPostJoinCapability{"authenticated post-Join capability rejected"};
inline const base::FixedError ErrPostJoinParent{"authenticated post-Join parent rejected"};
inline const base::FixedError ErrPostJoinContext{"authenticated post-Join context rejected"};

// A rendezvous proof lives at most this long after its issue.
inline constexpr std::uint64_t kRendezvousProofLifetimeMS = 300000;

// The ExpiresAtMS a rendezvous proof issued at `issued` must carry for a
// connection expiring at `connectionExpires`: the earlier of issue + 300000
// and the connection expiry, the connection expiry alone when issue + 300000
// would pass 2^63 - 1; nullopt when either time is above 2^63 - 1 or the
// bound is not after the issue.
std::optional<std::uint64_t> rendezvousExpiryBound(std::uint64_t issued,
                                                   std::uint64_t connectionExpires);

class clientAuthorityRecord final : public authenticatedClientAuthority {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  using RequireCurrentFunc = std::function<base::Error(base::WallTime now)>;
  using RequireFreshFunc = std::function<base::Error(base::WallTime now, std::int64_t reading)>;
  using RunRelayAttemptFunc =
      std::function<base::Error(const base::Context& ctx, const RelayAttemptStep& step)>;

  ~clientAuthorityRecord() override;

  // ---- authenticatedClientAuthority ----------------------------------------------
  // nowMS = now in Unix ms. Errors in order: ErrAuthenticatedAuthorityUnavailable
  // (zero or negative time, no registry endpoint id);
  // ErrAuthenticatedAuthorityExpired (nowMS outside the root's or the
  // manifest's window, both ends inclusive, or the bundle not valid at now at
  // its own revision); ErrAuthenticatedAuthorityChanged (requireCurrentFn
  // refused). The connection expiry is not tested here.
  base::Error validateAt(base::WallTime now) const override;
  // requireFreshFn's answer; passes when there is none.
  base::Error requireFresh(base::WallTime now, std::int64_t reading) const override;
  const cspidentity::RegistryTrustBundle& bundle() const override { return bundle_; }
  const std::optional<base::Bytes>* bundleEncoding() const override { return &bundleEncoding_; }
  // `payload` is the "rendezvous_ticket" proof, `audience` the bundle's.
  // Errors: ErrRendezvousAuthorityUnavailable (a producer record among
  // others), ErrRendezvousContextRejected, ErrRendezvousControllerRole,
  // ErrRendezvousEndpointRole. The proof's times are not compared with now.
  base::Error acceptsRendezvousProof(base::ByteView payload,
                                     std::string_view audience) const override;
  // `payload` is the "post_join_rendezvous_ticket" request; `now` the
  // preparation's wall time, `reading` a continuous reading taken after it.
  // The first failing decision's text (the ErrPostJoin* texts above).
  base::Error acceptsPostJoinProof(base::ByteView payload, std::string_view audience,
                                   base::WallTime now, std::int64_t reading) const override;
  bool runsRelayAttempts() const override { return static_cast<bool>(runRelayAttemptFn); }
  base::Error runRelayAttempt(const base::Context& ctx,
                              const RelayAttemptStep& step) const override;

  // ---- The record, read-only --------------------------------------------------------
  const std::string& productRole() const { return productRole_; }
  const Digest& endpointID() const { return endpointID_; }
  const Digest& relayEndpointID() const { return relayEndpointID_; }
  const Digest& connectionInfoID() const { return connectionInfoID_; }
  const Digest& routeHandle() const { return routeHandle_; }
  const Digest& manifestSHA256() const { return manifestSHA256_; }
  std::uint64_t connectionExpiresAtMS() const override { return connectionExpiresAtMS_; }
  bool holdsVerifiedConnection() const override { return verifiedConnection_.has_value(); }
  const cspidentity::Binding& companionBinding() const { return companionBinding_; }
  base::ByteView companionBindingBytes() const { return companionBindingBytes_; }
  const Digest& companionSHA256() const { return companionSHA256_; }
  // The connection trust (an empty record for the producer) and the
  // connection the client was built with, if any.
  const cspconnectioninfo::VerifiedTrust& verifiedTrust() const { return verifiedTrust_; }
  const std::optional<cspconnectioninfo::VerifiedConnection>& verifiedConnection() const {
    return verifiedConnection_;
  }

  // ---- Set once by the constructor, before the record is shared -----------------------
  RequireCurrentFunc requireCurrentFn;
  RequireFreshFunc requireFreshFn;
  RunRelayAttemptFunc runRelayAttemptFn;  // connection clients only
  void setVerifiedTrust(cspconnectioninfo::VerifiedTrust trust) {
    verifiedTrust_ = std::move(trust);
  }
  void setVerifiedConnection(cspconnectioninfo::VerifiedConnection connection) {
    verifiedConnection_ = std::move(connection);
  }

 private:
  friend base::Result<std::shared_ptr<clientAuthorityRecord>> newAuthenticatedClientAuthority(
      base::WallTime, const cspconnectioninfo::VerifiedTrust&);
  friend base::Result<std::shared_ptr<clientAuthorityRecord>>
  newAuthenticatedProducerClientAuthority(base::WallTime,
                                          const cspconnectioninfo::VerifiedProducerTrust&);
  clientAuthorityRecord() = default;
  // The fields both kinds of trust give: windows, bundle, endpoint ids,
  // manifest digest, companion encoding. False when one cannot be had.
  template <typename Trust>
  bool fillFrom(const Trust& trust);

  cspidentity::RegistryTrustBundle bundle_;
  // bundle_ with its form judged once (only its preferred key's window is
  // read at each check), and its encoding.
  cspidentity::CheckedBundle checkedBundle_;
  std::optional<base::Bytes> bundleEncoding_;
  std::string productRole_;
  Digest endpointID_{};
  Digest relayEndpointID_{};
  Digest connectionInfoID_{};
  Digest routeHandle_{};
  Digest manifestSHA256_{};
  std::uint64_t connectionExpiresAtMS_ = 0;
  cspidentity::Binding companionBinding_;
  base::Bytes companionBindingBytes_;
  Digest companionSHA256_{};
  std::uint64_t rootNotBeforeMS_ = 0;
  std::uint64_t rootNotAfterMS_ = 0;
  std::uint64_t manifestNotBeforeMS_ = 0;
  std::uint64_t manifestExpiresAtMS_ = 0;
  cspconnectioninfo::VerifiedTrust verifiedTrust_;
  std::optional<cspconnectioninfo::VerifiedConnection> verifiedConnection_;
};

// The record of a verified connection trust at `now`: root, manifest and
// bundle copied, both endpoint ids computed and equal to the endpoints' own,
// the manifest digest, the companion's encoding and digest, a 32-byte
// connection information id and route handle, and validateAt(now) passing.
// Callbacks empty. Every failure: ErrAuthenticatedAuthorityRejected.
base::Result<std::shared_ptr<clientAuthorityRecord>> newAuthenticatedClientAuthority(
    base::WallTime now, const cspconnectioninfo::VerifiedTrust& verified);
// The same for the producer trust: its product role (empty when the trust is
// not well formed), no connection ids, the maximum connection expiry. Every
// failure: ErrAuthenticatedProducerAuthorityRejected.
base::Result<std::shared_ptr<clientAuthorityRecord>> newAuthenticatedProducerClientAuthority(
    base::WallTime now, const cspconnectioninfo::VerifiedProducerTrust& producer);

}  // namespace cspregistryv2
