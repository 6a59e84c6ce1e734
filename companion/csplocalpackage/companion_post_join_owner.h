// companionPostJoinOwner: the post-join work of one prepared product
// connection. It owns the connection's route-set authority, a Registry client
// authenticated for the connection, and one registration per attachment with
// its primary (and, later, retry) waiting endpoint.
//
//   auto owner = newCompanionPostJoinOwner(package, connection, random, trust, release, sampled);
//   auto enrollment = (*owner)->enrollment(attachment, agent, companion);   // Join host
//   ... the supervisor's enrolment calls enrollment->Register once ...
//   (*owner)->completeEnrollment(attachment);                              // Join succeeded
//   auto primary = (*owner)->takePrimary(attachment);                      // Login host
//   (*owner)->finishPostJoinLogin(attachment, retire);
//   (*owner)->Close();
//
// Registration states (under mu_; any other call on a registration fails):
//   none --enrollment--> 1 Enrolling --Register--> 2 PrimaryRegistered
//   --completeEnrollment--> 3 Enrolled --takePrimary or claimMobilePrimary-->
//   4 PrimaryTaken --PrepareStatus2--> 5 Status2Preparing --> 6 Status2Prepared
//   --PublishStatus2--> 7 Status2Published (post_join_status2.h);
//   abortEnrollment, finishPostJoinLogin, Close and a failed status-2
//   preparation remove it from any state.
//
// Concurrency: one mutex, mu_, guards the flags, the entries and every
// registration field. Registry exchanges and relay openings run without it:
// the registration is tested before such work and tested again before its
// result is stored, and an endpoint opened for a registration that changed
// meanwhile is closed. Endpoints and the authority are closed after mu_ is
// released. Each step runs under a context that ends with the caller's or
// with the owner's, so Close aborts Registry and relay work in flight.
//
// Secrets: the companion's private key is read from the package for one step
// at a time and wiped on every way out of it.
//
// Retention: the Mobile product keeps the owner past its run with
// retainForMobile; a Close meanwhile is only recorded, and releaseFromMobile
// performs it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalpackage/post_join_status2.h"
#include "companion/csploginflow/records.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/csppostjoin/status2_prepared.h"
#include "companion/cspproductrelease/release.h"

namespace base {
class Random;
}  // namespace base
namespace cspconnectioninfo {
class VerifiedConnection;
}  // namespace cspconnectioninfo
namespace cspenrollflow {
class PostJoinRouteSetAuthority;
}  // namespace cspenrollflow
namespace csppostjoin {
class CompanionRouteSetAuthority;
}  // namespace csppostjoin
namespace cspregistryv2 {
struct IdentityChallenge;
struct PostJoinRelayAuthorization;
struct PreparedChallenge;
struct PreparedPostJoinTicket;
}  // namespace cspregistryv2

namespace csplocalpackage {

class postJoinOwnerPackage;

inline const base::FixedError ErrPostJoinOwnerUnavailable{
    "portable Companion post-Join owner unavailable"};
inline const base::FixedError ErrPostJoinIdentityUnavailable{
    "portable Companion post-Join identity unavailable"};
inline const base::FixedError ErrPostJoinIdentityRejected{
    "portable Companion post-Join identity rejected"};
inline const base::FixedError ErrPostJoinRegistryUnavailable{
    "portable Companion post-Join Registry unavailable"};
inline const base::FixedError ErrPostJoinRouteSetAuthorityUnavailable{
    "portable Companion post-Join RouteSet authority unavailable"};
inline const base::FixedError ErrPostJoinEnrollmentRejected{
    "portable Companion post-Join enrollment rejected"};
inline const base::FixedError ErrPrimaryEndpointUnavailable{
    "portable Companion primary endpoint unavailable"};
inline const base::FixedError ErrPrimaryEndpointRouteRejected{
    "portable Companion primary endpoint route rejected"};
inline const base::FixedError ErrPrimaryEndpointStateRejected{
    "portable Companion primary endpoint state rejected"};
inline const base::FixedError ErrPrimaryEndpointChallengeUnavailable{
    "portable Companion primary endpoint challenge unavailable"};
inline const base::FixedError ErrPrimaryEndpointIdentityUnavailable{
    "portable Companion primary endpoint identity unavailable"};
inline constexpr std::string_view kPrimaryEndpointTicketUnavailable =
    "portable Companion primary endpoint ticket unavailable";
inline const base::FixedError ErrPrimaryEndpointTicketUnavailable{
    kPrimaryEndpointTicketUnavailable};
inline const base::FixedError ErrPrimaryRelayAdmissionUnavailable{
    "portable Companion primary Relay product admission unavailable"};
inline constexpr std::string_view kPrimaryEndpointRegistrationFailed =
    "portable Companion primary endpoint registration failed";
inline const base::FixedError ErrPrimaryEndpointResultUnavailable{
    "portable Companion primary endpoint result unavailable"};
inline const base::FixedError ErrPrimaryEndpointPublicationRejected{
    "portable Companion primary endpoint publication rejected"};
inline const base::FixedError ErrPostJoinCompletionUnavailable{
    "portable Companion post-Join completion unavailable"};
inline const base::FixedError ErrPostJoinCompletionRejected{
    "portable Companion post-Join completion rejected"};
inline const base::FixedError ErrStatus2RetirementTimeUnavailable{
    "portable Companion status-2 retirement time unavailable"};
inline const base::FixedError ErrStatus2RetirementFailed{
    "portable Companion status-2 retirement failed"};
inline const base::FixedError ErrMobilePostJoinOwnerUnavailable{
    "portable Companion Mobile post-Join owner unavailable"};

// The identity challenge action of the primary endpoint's ticket.
inline constexpr std::string_view kPostJoinRendezvousEndpointAction =
    "post_join_rendezvous_endpoint";

enum class companionPostJoinRegistrationState : std::uint8_t {
  postJoinRegistrationEnrolling = 1,
  postJoinRegistrationPrimaryRegistered = 2,
  postJoinRegistrationEnrolled = 3,
  postJoinRegistrationPrimaryTaken = 4,
  postJoinRegistrationStatus2Preparing = 5,
  postJoinRegistrationStatus2Prepared = 6,
  postJoinRegistrationStatus2Published = 7,
};

// One attachment's registration; every field under the owner's mu_.
struct companionPostJoinRegistration {
  cspidentity::Binding agent;
  cspidentity::Binding companion;
  std::array<std::uint8_t, 32> routeDigest{};  // all zero until registered
  std::optional<csppostjoin::PreparedRouteSet> routes;
  std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> waiting;
  std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> retry;
  csppostjoin::PreparedStatus2Reconciliation recovery;  // not present until state 6
  std::array<std::uint8_t, 32> reconcile{};
  companionPostJoinRegistrationState state =
      companionPostJoinRegistrationState::postJoinRegistrationEnrolling;
};

// The primary endpoint as handed to the post-join Login.
struct postJoinPrimaryWaiting {
  std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> waiting;
  std::array<std::uint8_t, 32> routeDigest{};
};

class companionPostJoinOwner final : public cspcompanionrecords::PostJoinOwner,
                                     public csploginflow::Status2Coordinator,
                                     public std::enable_shared_from_this<companionPostJoinOwner> {
 public:
  // The owner's parts once made (newCompanionPostJoinOwner makes them). Own
  // the owner through a shared_ptr: each enrolment's Register reaches it
  // through a weak reference and fails with ErrPrimaryEndpointUnavailable
  // once it is gone.
  struct parts {
    postJoinOwnerPackage* product = nullptr;  // not owned; outlives the owner
    std::shared_ptr<cspregistryv2::Client> registry;
    cspconnectioninfo::VerifiedTrust trust;
    std::unique_ptr<csppostjoin::CompanionRouteSetAuthority> authority;
    cspidentity::Binding companion;
    cspproductrelease::Verified productRelease;
  };
  explicit companionPostJoinOwner(parts p);
  ~companionPostJoinOwner() override;
  companionPostJoinOwner(const companionPostJoinOwner&) = delete;
  companionPostJoinOwner& operator=(const companionPostJoinOwner&) = delete;

  // Opens the attachment's registration (state 1) and returns the enrolment
  // record whose Register registers its primary endpoint. Errors:
  // ErrPostJoinEnrollmentRejected (zero attachment, an invalid binding, an
  // agent not of kind "agent", a companion not of kind "companion" or not
  // this owner's, two realms); ErrPostJoinEnrollmentUnavailable (closed,
  // owner context ended, the attachment already has a registration).
  base::Result<cspenrollflow::PostJoinEnrollment> enrollment(
      const attachsupervisor::AttachmentID& id, const cspidentity::Binding& agent,
      const cspidentity::Binding& companion) override;

  // 2 → 3. ErrPostJoinCompletionRejected otherwise (also when closed).
  base::Error completeEnrollment(const attachsupervisor::AttachmentID& id) override;
  // 3 → 4, handing out the endpoint (the caller owns and closes it) and the
  // route-set digest. ErrPrimaryWaitingUnavailable otherwise.
  base::Result<postJoinPrimaryWaiting> takePrimary(const attachsupervisor::AttachmentID& id);
  base::Result<std::shared_ptr<cspcompanionrecords::productPostJoinWaiting>> takePrimaryWaiting(
      const attachsupervisor::AttachmentID& id) override;
  // Removes the registration in any state and closes its endpoints.
  void abortEnrollment(const attachsupervisor::AttachmentID& id) override;
  // As abortEnrollment; with `retire` then deletes the attachment's status-2
  // recovery record. Errors: ErrStatus2RetirementTimeUnavailable,
  // ErrStatus2RetirementFailed.
  base::Error finishPostJoinLogin(const attachsupervisor::AttachmentID& id, bool retire) override;

  // ---- Status-2 retry road (post_join_status2.h) ----------------------------
  // 4 -> 5 -> 6 for the attachment (32 bytes): writes "release_prepared"
  // under mu_, opens the retry endpoint, writes "endpoint_waiting" and has the
  // authority sign the retry release over `core` and the relay's waiting
  // observation; returns that prepared reconciliation, which the registration
  // keeps with the endpoint. Errors, in order: ErrStatus2PreparationUnavailable
  // (missing parts, ended context, zero attachment, empty core, zero time);
  // ErrStatus2PreparationRejected (closed, not in state 4 with a route set,
  // or already holding retry material: nothing written);
  // ErrStatus2PreparationPersistenceRejected (the first write refused, for
  // example a record left over: the state stays 4); then, after the clean-up,
  // ErrStatus2ChallengeUnavailable, ErrStatus2IdentityUnavailable,
  // ErrStatus2EndpointTicketUnavailable, a product join error labelled
  // kStatus2EndpointAuthorizationUnavailable,
  // ErrStatus2RetryRelayAdmissionUnavailable, a product join error labelled
  // kStatus2RetryEndpointUnavailable, ErrStatus2WaitingPersistenceRejected,
  // ErrStatus2ReleaseUnavailable, ErrStatus2RetryPublicationRejected (closed
  // or changed meanwhile); a clean-up that cannot take the time or retire the
  // record closes the owner and joins ErrStatus2CleanupTimeUnavailable, or
  // ErrStatus2CleanupFailed and the retirement's error, after it.
  base::Result<csppostjoin::PreparedStatus2Reconciliation> PrepareStatus2(
      const base::Context& ctx, base::ByteView attachmentID, base::ByteView core,
      base::WallTime now) override;
  // 6 -> 7, all of it under mu_: writes "reconciliation_published" with the
  // prepared pieces and `reconciliation`, and keeps the message's SHA-256.
  // `prepared` must be the value PrepareStatus2 returned for the
  // registration. Errors: ErrStatus2PublicationUnavailable (missing inputs,
  // ended context, zero attachment, empty message);
  // ErrStatus2PublicationRejected (closed, not in state 6, another
  // reconciliation, already published); ErrStatus2PublicationGraphRejected;
  // ErrStatus2PublicationPersistenceRejected. A failure changes neither the
  // registration nor the record.
  base::Error PublishStatus2(const base::Context& ctx, base::ByteView attachmentID,
                             const csppostjoin::PreparedStatus2Reconciliation& prepared,
                             base::ByteView reconciliation, base::WallTime now) override;
  // In state 7, hands the retry endpoint out once (the caller owns and closes
  // it); the state stays 7. ErrStatus2RetryUnavailable otherwise.
  base::Result<std::shared_ptr<cspcompanionrecords::productPostJoinWaiting>>
  takePublishedStatus2Retry(const attachsupervisor::AttachmentID& id) override;
  // 3 -> 4 for the Mobile route: takes the primary endpoint out and closes it
  // once mu_ is released. ErrMobilePrimaryUnavailable (zero attachment),
  // ErrMobilePrimaryRejected (closed, not in state 3 with its endpoint and
  // route set, or holding retry material), ErrMobilePrimaryRetirementFailed
  // (the close failed; the state stays 4).
  base::Error claimMobilePrimary(const attachsupervisor::AttachmentID& id);

  // See the header note; always succeeds, any number of times.
  void Close();
  void close() override { Close(); }

  // ErrMobilePostJoinOwnerUnavailable when closed, retained or close pending.
  base::Error retainForMobile();
  // Ends the retention and performs a Close that arrived meanwhile.
  void releaseFromMobile();

  // The Registry client authenticated for the produced connection.
  std::shared_ptr<cspregistryv2::Client> registryClient() const override { return registry_; }

 private:
  using Key = std::array<std::uint8_t, 32>;
  using Registration = std::shared_ptr<companionPostJoinRegistration>;

  base::Result<base::Bytes> registerPrimaryEndpoint(const base::Context& ctx,
                                                    base::ByteView routeSet,
                                                    const attachsupervisor::AttachmentID& id,
                                                    const Registration& registration);
  // Under mu_: the registration is still the attachment's, in state 1 and
  // unbound.
  bool registrationUnchangedLocked(const Key& id, const Registration& registration) const;
  base::Result<cspregistryv2::IdentityChallenge> executePostJoinChallenge(
      const base::Context& ctx, const cspregistryv2::PreparedChallenge& prepared);
  base::Result<cspregistryv2::PostJoinRelayAuthorization> executePostJoinTicket(
      const base::Context& ctx, const cspregistryv2::PreparedPostJoinTicket& prepared,
      base::Error& cause);
  Registration removeEntry(const attachsupervisor::AttachmentID& id);
  // The status-2 preparation's steps after its first write, and the clean-up
  // every failure among them passes through.
  base::Result<csppostjoin::PreparedStatus2Reconciliation> prepareStatus2Retry(
      const base::Context& ctx, const attachsupervisor::AttachmentID& id,
      const Registration& registration, base::ByteView core, base::WallTime now);
  base::Error cleanUpStatus2Preparation(const attachsupervisor::AttachmentID& id,
                                        const Registration& registration, base::Error err);
  static void closeEndpoints(const Registration& registration);

  postJoinOwnerPackage* const product_;
  const std::shared_ptr<cspregistryv2::Client> registry_;
  const cspconnectioninfo::VerifiedTrust trust_;
  const std::unique_ptr<csppostjoin::CompanionRouteSetAuthority> authority_;
  const std::unique_ptr<cspenrollflow::PostJoinRouteSetAuthority> authorityView_;
  const cspidentity::Binding companion_;
  const cspproductrelease::Verified productRelease_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool mobileRetained_ = false;
  bool closePending_ = false;
  std::map<Key, Registration> entries_;
};

// Builds the owner for a produced connection, in order: the package with
// its trust store and issuance clock, the trust's product role "qs-companion"
// and a set `sampled` time (ErrPostJoinOwnerUnavailable); the companion
// identity read (ErrPostJoinIdentityUnavailable); the trust naming that
// companion (ErrPostJoinIdentityRejected); the Registry client
// (ErrPostJoinRegistryUnavailable); the route-set authority on the issuance
// store's continuous clock (ErrPostJoinRouteSetAuthorityUnavailable). The
// key copy is wiped on every way out. `random` null: the system's.
base::Result<std::shared_ptr<companionPostJoinOwner>> newCompanionPostJoinOwner(
    postJoinOwnerPackage* package, const cspconnectioninfo::VerifiedConnection& connection,
    base::Random* random, const cspconnectioninfo::VerifiedTrust& trust,
    const cspproductrelease::Verified& release, base::WallTime sampled);

}  // namespace csplocalpackage
