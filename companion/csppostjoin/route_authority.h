// The companion's signing authority for post-join routes, one per issued
// connection information.
//
//   auto authority = NewCompanionRouteSetAuthority(connection, clock, store,
//                                                  issuedAt, privateKey, nullptr);
//   auto routes = (*authority)->PrepareEnrollment(consent, attachment, agent,
//                                                 companion, activation, now);
//   consent.RouteSet = routes->Bytes(); ...
//   (*authority)->WithCurrentRouteSet(consent, agent, companion, now,
//                                     [&](base::WallTime at) { return commit(at); });
//   (*authority)->Close();
//
// PrepareEnrollment signs the enrollment's route set and remembers, on the
// continuous clock, until when it may be used: the primary capability's
// remaining lifetime measured from the authority time, read against continuous
// now, so setting the wall clock back never extends it. A route set is current
// only while this very authority remembers its deadline, the deadline has not
// passed, the connection information still projects under the current
// registry authority, and the consent and bindings rebuild exactly the
// contexts the capabilities name. At most 64 route sets per authority;
// remembered deadlines live only in memory and are never removed.
//
// Authority time: the later of the caller's time and the trust store's
// verification time, both set and not before 1970.
//
// Concurrency: any task may call any operation. Lock order: the private-key
// mutex (held for the whole operation), then the trust store's coordinator
// lock (inside WithCurrentVerified), then the deadline mutex (innermost).
// `commit` of WithCurrentRouteSet runs with the first two held, so it must not
// call this authority or the trust store's locking operations: a call into the
// authority from inside it is refused with that operation's own error (Close
// is deferred until the outer operation ends) rather than deadlocking.
//
// Close wipes the authority's copy of the private key; afterwards every
// operation fails with its "closed"/"unavailable" text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspenroll/records.h"
#include "companion/cspidentity/binding.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/csppostjoin/route_authority_services.h"
#include "companion/csppostjoin/route_producer.h"
#include "companion/csppostjoin/status2_prepared.h"
#include "mediaworker/continuous/clock.h"

namespace csppostjoin {

inline const base::FixedError ErrAuthorityRejected{"post-Join Companion authority rejected"};
inline const base::FixedError ErrAuthorityClock{"post-Join Companion authority clock rejected"};
inline const base::FixedError ErrEnrollmentAuthorityUnavailable{
    "post-Join enrollment authority unavailable"};
inline const base::FixedError ErrEnrollmentInput{"post-Join enrollment input rejected"};
inline const base::FixedError ErrPreparedBinding{"post-Join prepared binding rejected"};
inline const base::FixedError ErrPreparedBindingContextBuilt{
    "post-Join prepared binding context rejected"};
inline const base::FixedError ErrEnrollmentAuthorityClosed{"post-Join enrollment authority closed"};
inline const base::FixedError ErrEnrollmentAuthorityClock{
    "post-Join enrollment authority clock rejected"};
inline const base::FixedError ErrEnrollmentActivationClock{
    "post-Join enrollment activation clock rejected"};
inline const base::FixedError ErrRouteDeadline{"post-Join route deadline rejected"};
inline const base::FixedError ErrRouteDeadlineChanged{"post-Join Companion route deadline changed"};
inline const base::FixedError ErrRouteDeadlineLimit{
    "post-Join Companion route deadline limit reached"};
inline const base::FixedError ErrRememberedDeadline{"post-Join Companion route deadline rejected"};
inline const base::FixedError ErrAuthorityUnavailable{"post-Join Companion authority unavailable"};
inline const base::FixedError ErrAuthorityNotCurrent{
    "post-Join Companion authority is not current"};
inline const base::FixedError ErrCommitAuthority{"post-Join Companion commit authority rejected"};
inline const base::FixedError ErrReceivedEnvelope{"post-Join RouteSet envelope rejected"};
inline const base::FixedError ErrReceivedSignature{"post-Join RouteSet signature rejected"};
inline const base::FixedError ErrReceivedExpired{"post-Join RouteSet expired"};
inline const base::FixedError ErrReceivedTuple{"post-Join RouteSet authority tuple rejected"};
inline const base::FixedError ErrReceivedContextEncoding{
    "post-Join RouteSet context encoding rejected"};
inline const base::FixedError ErrAuthorityTime{"post-Join authority time rejected"};

// The most route sets one authority prepares in its lifetime.
inline constexpr std::size_t kMaxRememberedDeadlines = 64;

class CompanionRouteSetAuthority {
 public:
  // Runs with the authority time while the route set is current.
  using Commit = std::function<base::Error(base::WallTime authorityTime)>;

  ~CompanionRouteSetAuthority();
  CompanionRouteSetAuthority(const CompanionRouteSetAuthority&) = delete;
  CompanionRouteSetAuthority& operator=(const CompanionRouteSetAuthority&) = delete;

  // Signs the enrollment's route set. `activation` is the authenticated
  // registry request time read when the enrollment began; `now` the
  // enrollment runtime's clock. Errors: ErrEnrollmentAuthorityUnavailable,
  // ErrEnrollmentInput, ErrEnrollmentAuthorityClosed,
  // ErrEnrollmentAuthorityClock, ErrEnrollmentActivationClock, the trust
  // store's and the producer's errors, ErrRouteDeadline,
  // ErrRouteDeadlineChanged, ErrRouteDeadlineLimit. A failure remembers no
  // new deadline.
  base::Result<PreparedRouteSet> PrepareEnrollment(const cspenroll::EnrollmentConsent& consent,
                                                   base::ByteView attachmentID,
                                                   const cspidentity::Binding& agent,
                                                   const cspidentity::Binding& companion,
                                                   base::WallTime activation, base::WallTime now);

  // Whether the consent's route set is current. ErrAuthorityUnavailable,
  // ErrAuthorityClock, ErrAuthorityNotCurrent, or the trust store's errors.
  base::Error RequireCurrent(const cspenroll::EnrollmentConsent& consent,
                             const cspidentity::Binding& agent,
                             const cspidentity::Binding& companion, base::WallTime now);

  // Runs `commit` at most once, only while the route set is current, and
  // returns its error unchanged. Every own failure is ErrCommitAuthority; the
  // trust store's errors pass as they are.
  base::Error WithCurrentRouteSet(const cspenroll::EnrollmentConsent& consent,
                                  const cspidentity::Binding& agent,
                                  const cspidentity::Binding& companion, base::WallTime now,
                                  const Commit& commit);

  // Signs the status-2 retry release for `routeSet` (one this authority
  // prepared and still remembers) over the encoded core and the relay's
  // waiting observation of the retry route. ErrStatus2AuthorityUnavailable,
  // ErrStatus2AuthorityClosed, ErrStatus2Preparation.
  base::Result<PreparedStatus2Reconciliation> PrepareStatus2Reconciliation(
      const PreparedRouteSet& routeSet, base::ByteView core, base::ByteView observation,
      base::WallTime now);

  // The route set this authority prepared whose bytes are exactly
  // `routeSet`, while it is open; callers handed only the bytes (the
  // enrollment's primary registration) get the prepared holder back.
  // ErrRememberedDeadline for bytes it never prepared, ErrAuthorityUnavailable
  // once closed.
  base::Result<PreparedRouteSet> PreparedRouteSetFor(base::ByteView routeSet);

  // Wipes the private key and closes for good; repeatable.
  void Close();

 private:
  friend class RouteAuthorityTestPeer;
  friend base::Result<std::unique_ptr<CompanionRouteSetAuthority>> NewCompanionRouteSetAuthority(
      std::shared_ptr<const IssuedConnection>, std::shared_ptr<continuous::Clock>,
      std::shared_ptr<RegistryTrustStore>, base::WallTime, base::ByteView, base::Random*);

  CompanionRouteSetAuthority(std::shared_ptr<const IssuedConnection> connection,
                             std::shared_ptr<continuous::Clock> clock,
                             std::shared_ptr<RegistryTrustStore> store,
                             base::ByteView companionPrivate, base::Random& random);

  class held;  // privateMu_ held by this thread, with the re-entrancy mark

  base::Result<std::int64_t> continuousNow() const;
  base::Error requireCurrentAt(base::WallTime authorityTime,
                               const cspenroll::EnrollmentConsent& consent,
                               const cspidentity::Binding& agent,
                               const cspidentity::Binding& companion);
  base::Error rememberDeadline(base::ByteView routeSet, base::ByteView companionKey,
                               std::int64_t continuousNow, base::WallTime authorityTime);
  base::Error requireRememberedDeadline(base::ByteView routeSet, std::int64_t continuousNow);
  bool enteredHere() const;
  void closeLocked();

  const std::shared_ptr<const IssuedConnection> connection_;
  const std::shared_ptr<continuous::Clock> clock_;
  const std::shared_ptr<RegistryTrustStore> store_;
  base::Random& random_;

  std::mutex privateMu_;  // guards closed_, companionPrivate_
  base::SecretBytes companionPrivate_;
  bool closed_ = false;
  std::atomic<std::thread::id> holder_{};  // the thread inside privateMu_, for the guard
  std::atomic<bool> closeRequested_{false};

  std::mutex deadlineMu_;  // guards deadlines_, prepared_, preparedClosed_
  std::map<Digest, std::int64_t> deadlines_;
  // Every route set PrepareEnrollment handed out, by digest; bounded with
  // deadlines_ (kMaxRememberedDeadlines).
  std::map<Digest, PreparedRouteSet> prepared_;
  bool preparedClosed_ = false;
};

// Holds the identity key: prints only a description.
void PrintTo(const CompanionRouteSetAuthority& authority, std::ostream* os);

// Builds an authority for the issued connection information. Errors:
// ErrAuthorityRejected (no clock or store, key not 64 bytes, zero issuance
// time, trust not current, connection not projectable at `issuedAt`),
// ErrAuthorityClock (continuous clock failure). `random` (the system source
// when null) must outlive the authority; the key is copied.
base::Result<std::unique_ptr<CompanionRouteSetAuthority>> NewCompanionRouteSetAuthority(
    std::shared_ptr<const IssuedConnection> connection, std::shared_ptr<continuous::Clock> clock,
    std::shared_ptr<RegistryTrustStore> store, base::WallTime issuedAt,
    base::ByteView companionPrivate, base::Random* random);

// The later of the caller's and the store's time; ErrAuthorityTime when
// either is unset or before 1970.
base::Result<base::WallTime> currentAuthorityTime(base::WallTime caller, base::WallTime store);

// The prepared binding context the consent and bindings describe.
// ErrPreparedBinding (consent or bindings invalid, kinds, realms),
// ErrPreparedBindingContextBuilt (the built context is invalid).
base::Result<PreparedBindingContext> preparedBindingFromConsent(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion);

// The producer input of an enrollment. ErrEnrollmentInput.
base::Result<RouteSetProducerInput> routeSetInputFromConsent(
    base::WallTime activation, const cspenroll::EnrollmentConsent& consent,
    base::ByteView attachmentID, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion);

// A route set received in a consent, checked against the connection
// information's snapshot and rebuilt.
base::Result<PreparedRouteSet> prepareReceivedRouteSet(base::WallTime authorityTime,
                                                       const cspenroll::EnrollmentConsent& consent,
                                                       const cspidentity::Binding& agent,
                                                       const cspidentity::Binding& companion,
                                                       const IssuanceSnapshot& snapshot);

// Continuous deadline and digest of a route set signed by `companionKey`.
// ErrRouteDeadline.
struct routeDeadline {
  std::int64_t deadline = 0;
  Digest digest{};
};
base::Result<routeDeadline> routeContinuousDeadline(base::ByteView routeSet,
                                                    base::ByteView companionKey,
                                                    base::WallTime authorityTime,
                                                    std::int64_t continuousNow);

}  // namespace csppostjoin
