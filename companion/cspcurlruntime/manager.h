// The curl runtime manager: every pinned-curl attachment exists twice, as a
// durable record of the curl broker (cspcurl/broker.h) and as an attachment
// of the companion supervisor in the current boot. The manager advances the
// two in a fixed order, the earlier side first, and when a later step fails
// it revokes what the earlier steps created, so that neither side keeps an
// attachment the other does not back:
//
//   step                 first                              then
//   issue                broker "ISSUED"                    (review) supervisor "PROPOSED",
//                                                           inside the broker's CommitIssued
//   redeem               broker "AWAITING_LOCAL_Y"          supervisor "AUTHENTICATING",
//                                                           "AWAITING_LOCAL_Y" with the transcript
//   local authorisation  supervisor consent committed       broker bearer minted
//   first authentication broker "CONNECTED"                 channel reserved, handshaking, bound;
//                                                           application handle installed
//   denial               broker "DENIED"                    supervisor "DENIED"
//   revocation, expiry   broker "REVOKED" / "EXPIRED"       local contexts and handle cleared,
//                                                           supervisor revoked
//   retirement           (supervisor ended it already)      broker "REVOKED", local state cleared
//
// A failure after the broker's Redeem, after the supervisor's Authorize or
// during an authentication revokes both sides with "curl_composition_failed".
// The manager's boot generation is fixed at construction: once the
// supervisor runs another boot, every operation that checks it fails.
//
// Per request (the curl front): Authenticate hands out an
// AuthenticatedAttachment (at most 24 live per attachment, 128 per manager)
// that the request holds until Close; ResolveApplication, Resolve,
// RegisterApplicationRuntime and AcquireEffect check again that the broker
// record, the supervisor attachment and the application binding agree. When
// the broker no longer backs a context, the whole attachment is cleared and
// revoked in the supervisor ("curl_durable_authority_changed").
//
// Locks: the manager lock `mu_` guards the application handles, the live
// contexts and their counts, and nothing else. Order: mu_, then the broker's
// lock, then the supervisor's locks. Issue, redemption, authorisation and
// denial take no manager lock. The supervisor's Revoke is never called with
// mu_ held: it closes registered application runtimes synchronously, and the
// curl front answers that close with RetireAfterSupervisor, which takes mu_.
// Authenticate holds mu_ for its whole run, so authentications of all
// attachments are serialised and a context's limit check and its
// registration happen under one hold.
//
// Clearing an attachment closes its application handle with mu_ held, and
// that close waits until the handle's finalization leases are given back.
// The wait closes no cycle, because nothing it waits on waits for mu_: a
// finalization lease is held by an endpoint catalog confirmation (across its
// vault write) or by a phone detach or return (across supervisor steps and
// vault commits), none of which calls the manager or closes an application
// runtime while it holds one; giving a lease back takes only the handle
// registry's mutex, which the waiting close lets go of; and the supervisor,
// under its lock and the registry's, reaches the curl front only through
// BeginDrain, which takes no manager lock. A new holder of finalization
// leases must keep to this: never call the manager while it holds one.
//
// Secrets: a context keeps the bearer it was authenticated with (secret
// included) until it is closed or invalidated, when the copy is wiped. No
// error text carries a secret; the descriptor a failed issue produced is
// wiped before the error is returned.
//
// Usage sketch:
//
//   auto m = Manager::New(broker, supervisor);
//   auto d = (*m)->Issue(request, controller, now);            // publication text
//   auto id = (*m)->Redeem(*d, serving, now);
//   auto bearer = (*m)->AuthorizeLocal(*id, consentRequest, now);
//   auto ctx = (*m)->Authenticate(*bearer, serving, now);      // every request
//   auto app = (*m)->ResolveApplication(&callCtx, *ctx, now);
//   (*ctx)->Close();
//   (*m)->Revoke(*id, "local_revocation", now);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcurl/broker.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/public_id.h"

namespace cspcurlruntime {

using cspcurl::AttachmentID;
using cspcurl::Instant;

// ---- Lifecycle errors ---------------------------------------------------------------

inline const base::FixedError ErrSupervisorRuntime{"raw Curl Supervisor runtime rejected"};
inline const base::FixedError ErrSupervisorBoot{"raw Curl Supervisor boot unavailable"};
inline const base::FixedError ErrControllerMetadata{"raw Curl controller metadata rejected"};
inline const base::FixedError ErrDescriptorBoot{"raw Curl descriptor boot rejected"};
inline const base::FixedError ErrIssuedRecord{"issued raw Curl record unavailable"};
inline const base::FixedError ErrReviewRequired{"raw Curl proposal review required"};
inline const base::FixedError ErrReviewRejected{"raw Curl proposal review rejected"};
inline const base::FixedError ErrRuntimeUnavailable{"raw Curl runtime unavailable"};
inline const base::FixedError ErrRedeemedRecord{"redeemed raw Curl record unavailable"};
inline const base::FixedError ErrBoundedConsent{"bounded raw Curl consent required"};
inline const base::FixedError ErrConsentBinding{"raw Curl consent binding rejected"};
inline const base::FixedError ErrDenial{"raw Curl denial rejected"};
inline const base::FixedError ErrRevocation{"raw Curl revocation rejected"};
inline const base::FixedError ErrRetirement{"raw Curl Supervisor retirement rejected"};

// ---- Request context errors ---------------------------------------------------------

inline const base::FixedError ErrAuthentication{"raw Curl authentication rejected"};
inline const base::FixedError ErrBearerNotCurrent{
    "raw Curl bearer is not current for this Supervisor boot"};
inline const base::FixedError ErrContextLimit{
    "raw Curl authenticated request context limit reached"};
inline const base::FixedError ErrConnectedBinding{"raw Curl connected binding differs"};
inline const base::FixedError ErrSupervisorConsent{"raw Curl Supervisor consent differs"};
inline const base::FixedError ErrChannelPublication{
    "raw Curl Supervisor channel publication failed"};
inline const base::FixedError ErrSupervisorAttachment{"raw Curl Supervisor attachment unavailable"};
inline const base::FixedError ErrHandleUnavailable{"raw Curl application handle unavailable"};
inline const base::FixedError ErrApplicationBinding{"raw Curl application binding rejected"};
inline const base::FixedError ErrContextRejected{"raw Curl authenticated context rejected"};
inline const base::FixedError ErrRuntimeRegistration{
    "raw Curl application runtime registration rejected"};
inline const base::FixedError ErrContextProvenance{
    "raw Curl authenticated context provenance rejected"};
inline const base::FixedError ErrContextUnavailable{"raw Curl authenticated context unavailable"};
// Also found with base::As<DurableAuthorityChanged> (which names the attachment).
inline const base::FixedError ErrDurableAuthorityChanged{"raw Curl durable authority changed"};
inline const base::FixedError ErrSupervisorAuthority{"raw Curl Supervisor authority changed"};
inline const base::FixedError ErrEffectAuthority{"raw Curl effect authority changed"};

// Revocation reasons the manager gives the supervisor itself.
inline constexpr std::string_view kReasonExpired = "curl_expired";
inline constexpr std::string_view kReasonCompositionFailed = "curl_composition_failed";
inline constexpr std::string_view kReasonDurableAuthorityChanged = "curl_durable_authority_changed";

// Live contexts at most, per manager and per attachment.
inline constexpr std::size_t kMaxContexts = 128;
inline constexpr int kMaxContextsPerAttachment = 24;

// The attachment whose broker record no longer backs a context.
class DurableAuthorityChanged final : public base::ErrorDetail {
 public:
  explicit DurableAuthorityChanged(const AttachmentID& id) : ID(id) {}
  std::string Message() const override;
  const AttachmentID ID;
};

// Who a descriptor is issued to.
struct ControllerMetadata {
  std::string Name;                  // not empty
  cspidentity::PublicID PublicID;    // 100000000 to 999999999
  cspidentity::Realm Realm;          // passes Validate
  base::Duration ReconnectWindow{};  // the supervisor makes 0 into 120 s, refuses > 300 s
};

// Any error refuses the issue (its text is not passed on).
using ProposalReview =
    std::function<base::Error(const AttachmentID&, const attachsupervisor::AttachmentProposal&)>;

// What the curl application is built from.
struct ApplicationAuthorization {
  cspcurl::AttachmentID AttachmentID{};
  attachsupervisor::BindingSnapshot Binding;
  std::vector<std::string> EffectiveCapabilities;
};

// The curl front's active application as the supervisor drains or closes it.
// BeginDrain is called under the supervisor's locks: it returns at once and
// never calls back. CloseFromSupervisor is called with no supervisor lock
// held and may call RetireAfterSupervisor.
class ApplicationRuntimeTarget {
 public:
  virtual ~ApplicationRuntimeTarget() = default;
  virtual void BeginDrain(base::WallTime deadline) = 0;
  virtual void CloseFromSupervisor() = 0;
};

class Manager;

// One authenticated request context. All of its data lives in the manager;
// after Close (or once the manager invalidated it) every accessor returns the
// zero value and every use fails with ErrContextUnavailable. Dropping the
// last reference closes it.
class AuthenticatedAttachment {
 public:
  ~AuthenticatedAttachment();
  AuthenticatedAttachment(const AuthenticatedAttachment&) = delete;
  AuthenticatedAttachment& operator=(const AuthenticatedAttachment&) = delete;

  // Always succeeds; a second call does nothing. Releases the supervisor's
  // lease and wipes the stored bearer; the attachment's handle and other
  // contexts are left alone.
  base::Error Close();

  cspcurl::AttachmentID AttachmentID() const;
  std::vector<std::string> Capabilities() const;
  std::uint64_t GrantVersion() const;
  Instant ExpiresAt() const;

 private:
  friend class Manager;
  AuthenticatedAttachment(std::shared_ptr<Manager> manager, std::uint64_t key)
      : manager_(std::move(manager)), key_(key) {}
  const std::shared_ptr<Manager> manager_;
  const std::uint64_t key_;  // the context's identity within its manager
};

// The supervisor's registration of a curl application. Unregister runs once:
// it removes the runtime only while the supervisor still holds this very one.
class ApplicationRuntimeRegistration {
 public:
  ApplicationRuntimeRegistration(
      std::weak_ptr<Manager> manager, attachsupervisor::ChannelID channel,
      std::shared_ptr<attachsupervisor::ApplicationChannelRuntime> runtime)
      : manager_(std::move(manager)), channelID_(channel), runtime_(std::move(runtime)) {}
  ApplicationRuntimeRegistration(const ApplicationRuntimeRegistration&) = delete;
  ApplicationRuntimeRegistration& operator=(const ApplicationRuntimeRegistration&) = delete;

  void Unregister();
  const attachsupervisor::ChannelID& ChannelID() const { return channelID_; }

 private:
  const std::weak_ptr<Manager> manager_;
  const attachsupervisor::ChannelID channelID_;
  const std::shared_ptr<attachsupervisor::ApplicationChannelRuntime> runtime_;
  std::once_flag once_;
};

struct ExpiredAttachments {
  std::vector<AttachmentID> Expired;
  base::Error Err;
};

class ManagerTestPeer;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Errors: ErrSupervisorRuntime (either missing); ErrSupervisorBoot (the
  // supervisor's runtime snapshot unavailable or its boot all zero). `wall`
  // dates the commit of an issue and outlives the manager.
  static base::Result<std::shared_ptr<Manager>> New(
      std::shared_ptr<cspcurl::Broker> broker,
      std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor,
      base::WallClock& wall = base::SystemWallClock());

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const attachsupervisor::BootGeneration& Boot() const { return boot_; }

  // ---- Attachment lifecycle -----------------------------------------------------------

  // A descriptor ("ISSUED") whose supervisor attachment is "PROPOSED"; the
  // caller wipes its secret after use. Errors: ErrControllerMetadata;
  // ErrDescriptorBoot; the broker's Issue; DescriptorAttachmentID's;
  // ErrIssuedRecord; the grant hash's (record revoked); the commit's or the
  // supervisor proposal's joined with the revocation's (record revoked).
  base::Result<cspcurl::Descriptor> Issue(const cspcurl::IssueRequest& request,
                                          const ControllerMetadata& controller, Instant now);
  // The same after `review` accepted the proposal. Errors: ErrReviewRequired;
  // ErrReviewRejected joined with the revocation's (record revoked).
  base::Result<cspcurl::Descriptor> IssueWithProposalReview(const cspcurl::IssueRequest& request,
                                                            const ControllerMetadata& controller,
                                                            const ProposalReview& review,
                                                            Instant now);
  // Errors: ErrRuntimeUnavailable; the broker's Redeem; ErrRedeemedRecord and
  // the supervisor's authentication steps' (both revoked).
  base::Result<AttachmentID> Redeem(const cspcurl::Descriptor& descriptor,
                                    const cspcurl::Binding& serving, Instant now);
  // Consent first, then the bearer (the caller wipes its secret). Errors:
  // ErrBoundedConsent; ErrConsentBinding (also an expiry other than the
  // record's, or `now` not before it); the supervisor's Authorize; the
  // broker's (both revoked).
  base::Result<cspcurl::AttachmentBearer> AuthorizeLocal(
      const AttachmentID& id, const attachsupervisor::ConsentRequest& request, Instant now);
  // Errors: ErrDenial; the broker's; the supervisor's Deny.
  base::Error DenyLocal(const AttachmentID& id, std::string_view reason, Instant now);
  // Errors: ErrRevocation; the broker's; the supervisor's Revoke unless the
  // supervisor has ended the attachment already or no longer knows it.
  base::Error Revoke(const AttachmentID& id, std::string_view reason, Instant now);
  // The broker's verdict; when expired, the local state is cleared and the
  // supervisor revoked ("curl_expired").
  cspcurl::ExpiredAttachment ExpireAttachment(const AttachmentID& id, Instant now);
  // Every due attachment: the broker first, then the local state of all of
  // them, and only then the supervisor revocations, errors joined.
  ExpiredAttachments ExpireAttachments(Instant now);
  std::pair<std::size_t, base::Error> Expire(Instant now);
  // After the supervisor closed the curl application: the record revoked,
  // the local state cleared whatever the broker answered; the supervisor is
  // not called. Errors: ErrRetirement; the broker's.
  base::Error RetireAfterSupervisor(const AttachmentID& id, Instant now);

  // ---- Authenticated request contexts ------------------------------------------------

  // Errors: ErrAuthentication; ErrBearerNotCurrent (the broker's own reason
  // is not passed on); ErrContextLimit; ErrConnectedBinding,
  // ErrSupervisorConsent, ErrChannelPublication (both sides revoked);
  // ErrSupervisorAttachment; ErrHandleUnavailable; ErrApplicationBinding; the
  // supervisor's AcquireAuthenticatedContext.
  base::Result<std::shared_ptr<AuthenticatedAttachment>> Authenticate(
      const cspcurl::AttachmentBearer& bearer, const cspcurl::Binding& serving, Instant now);
  // Errors: ErrContextRejected; the revalidation's (ErrContextProvenance,
  // ErrContextUnavailable, ErrDurableAuthorityChanged, ErrSupervisorAuthority).
  base::Result<ApplicationAuthorization> ResolveApplication(
      const base::Context* ctx, const std::shared_ptr<AuthenticatedAttachment>& attachment,
      Instant now);
  base::Result<attachsupervisor::BindingSnapshot> Resolve(
      const base::Context* ctx, const std::shared_ptr<AuthenticatedAttachment>& attachment,
      Instant now);
  // The runtime is kept by the supervisor; `target` is held weakly (the
  // front keeps its application), and once it is gone the runtime's calls do
  // nothing. Errors: ErrRuntimeRegistration; the revalidation's; the
  // supervisor's RegisterApplicationRuntime.
  base::Result<std::shared_ptr<ApplicationRuntimeRegistration>> RegisterApplicationRuntime(
      const base::Context* ctx, const std::shared_ptr<AuthenticatedAttachment>& attachment,
      const std::shared_ptr<ApplicationRuntimeTarget>& target, Instant now);
  // Errors: ErrContextRejected; the revalidation's; ErrEffectAuthority (the
  // context is invalidated; the resolver's own reason is not passed on).
  base::Result<std::shared_ptr<attachsupervisor::BindingEffectLease>> AcquireEffect(
      const base::Context* ctx, const std::shared_ptr<AuthenticatedAttachment>& attachment,
      Instant now);

 private:
  friend class AuthenticatedAttachment;
  friend class ApplicationRuntimeRegistration;
  friend class ManagerTestPeer;

  struct authenticatedState {
    AttachmentID id{};
    std::vector<std::string> capabilities;
    std::uint64_t grantVersion = 0;
    Instant expiresAt{};
    attachsupervisor::ChannelKey handle;
    cspcurl::AttachmentBearer bearer;
    cspcurl::Binding binding;
    cspcurl::Record record;
    std::shared_ptr<attachsupervisor::AuthenticatedContextLease> quota;
  };
  struct revalidated {
    authenticatedState* state = nullptr;
    attachsupervisor::BindingSnapshot binding;
  };

  Manager(std::shared_ptr<cspcurl::Broker> broker,
          std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor,
          attachsupervisor::BootGeneration boot, base::WallClock& wall)
      : broker_(std::move(broker)), supervisor_(std::move(supervisor)), boot_(boot), wall_(wall) {}

  base::Result<cspcurl::Descriptor> issue(const cspcurl::IssueRequest& request,
                                          const ControllerMetadata& controller,
                                          const ProposalReview* review, Instant now);
  bool currentBoot() const;
  bool sameBoot(const cspcurl::BootGeneration& b) const;
  bool recordOfBoot(const cspcurl::Record& r) const;
  void revokeFailedComposition(const AttachmentID& id, Instant now);
  base::Error revokeSupervisor(const AttachmentID& id, std::string_view reason);
  void reconcileDurableAuthorityChange(const base::Error& err);
  std::shared_ptr<attachsupervisor::BindingResolver> resolver() const;

  // mu_ held.
  void clearAttachmentLocked(const AttachmentID& id);
  void invalidateContextLocked(std::uint64_t key);
  bool contextRoomLocked(const AttachmentID& id) const;
  base::Result<std::shared_ptr<AuthenticatedAttachment>> registerContextLocked(
      const AttachmentID& id, const cspcurl::Record& record,
      const attachsupervisor::ChannelKey& handle, const cspcurl::AttachmentBearer& bearer,
      const cspcurl::Binding& serving);
  base::Result<revalidated> revalidateContextLocked(const base::Context* ctx,
                                                    const AuthenticatedAttachment* attachment,
                                                    Instant now);
  base::Result<std::shared_ptr<AuthenticatedAttachment>> authenticateLocked(
      std::unique_lock<std::mutex>& lock, const cspcurl::AttachmentBearer& bearer,
      const cspcurl::Binding& serving, Instant now);

  const std::shared_ptr<cspcurl::Broker> broker_;
  const std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor_;
  const attachsupervisor::BootGeneration boot_;
  base::WallClock& wall_;

  mutable std::mutex mu_;
  std::map<AttachmentID, attachsupervisor::ChannelKey> bindings_;
  std::map<std::uint64_t, authenticatedState> contexts_;
  std::map<AttachmentID, int> contextUse_;
  std::uint64_t nextContext_ = 0;
};

}  // namespace cspcurlruntime
