// The curl attachment broker: the one authority over the curl attachments of
// a companion run.
//
// Every attachment is one durable Record (record.h) that the broker moves
// through its states, each step one compare-and-swap through a Persistence
// (persistence.h), mirrored in an in-memory cache with two indexes: the hash
// of a descriptor secret -> attachment (only "ISSUED" records) and the hash of
// a bearer secret -> attachment ("AUTHORIZED_AWAITING_CHANNEL" and
// "CONNECTED"). An index entry only points at the cache; whatever finds an
// attachment through one checks the cached record's state and hashes again.
//
//   auto broker = Broker::NewAt(persistence, now, boot);
//   auto d = broker->Issue(request, now);                  // ISSUED (1)
//   broker->CommitIssued(id, 1, digest, now, publish);     // publish under the lock
//   auto id = broker->Redeem(*d, serving, now);            // AWAITING_LOCAL_Y (2)
//   auto bearer = broker->AuthorizeLocal(*id, grant, now); // AUTHORIZED_AWAITING_CHANNEL (3)
//   auto rec = broker->Authenticate(*bearer, serving, now);// CONNECTED (4), every request
//   broker->Revoke(*id, now);                              // REVOKED
//
// The broker is bound to one boot generation: it refuses descriptors, bindings
// and bearers of any other and, when it is built, collects the tombstones a
// cut-off deletion left, durably revokes every unfinished record of an
// earlier boot, expires what is due, and deletes terminal records whose last
// change is more than 8 hours old. It owns no tasks or timers and never reads
// the clock after construction.
//
// Retention: so that a steady rate of issued descriptors never fills the
// vault (256 live records for the whole companion), an issue that finds
// kMaxStoredTerminal terminal records still stored first deletes all but the
// kStoredTerminalKept most recently changed. An ended attachment whose record
// went early stays in the cache, so that revoking or expiring it still
// answers as for an ended one, until 8 hours after its last change. Open
// records are bounded by the supervisor: each one past its issue is an
// attachment proposed to it, within its attachment limit. So after an issue
// the vault holds fewer than kMaxStoredTerminal ended records of the broker
// besides its open ones, and those stay within that sum until the next one.
//
// Secrets: the broker keeps only SHA-256 hashes of the descriptor and bearer
// secrets; decoded secret bytes are wiped before an operation returns; hashes,
// digests and consent hashes are compared in constant time; no error text
// carries a secret.
//
// Concurrency: one lock guards cache and indexes; every operation takes it
// once and holds it to the end (only argument checks, decoding and hashing run
// before). Under it the broker calls the persistence and, in CommitIssued, the
// caller's publish step, which must not call the broker: the lock is not
// re-entrant, so such a call is refused with ErrReentered. Order: caller's
// locks, broker, persistence, vault.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspcurl/record.h"

namespace cspcurl {

inline const base::FixedError ErrBrokerArguments{"raw Curl persistence and current boot required"};
inline const base::FixedError ErrPersistedState{"raw Curl persisted state rejected"};
inline const base::FixedError ErrDuplicateAttachment{"raw Curl duplicate attachment state"};
inline const base::FixedError ErrDuplicateDescriptor{"raw Curl duplicate descriptor authority"};
inline const base::FixedError ErrDuplicateBearer{"raw Curl duplicate bearer authority"};
inline const base::FixedError ErrForeignBootRejected{"raw Curl foreign boot invalidation rejected"};
inline const base::FixedError ErrForeignBootFailed{"raw Curl foreign boot invalidation failed"};
inline const base::FixedError ErrForeignBootContention{
    "raw Curl foreign boot invalidation contention"};
inline const base::FixedError ErrIssueRequest{"bounded raw Curl descriptor request rejected"};
inline const base::FixedError ErrCapabilityCeiling{"raw Curl capability ceiling rejected"};
inline const base::FixedError ErrDescriptorState{"raw Curl descriptor state rejected"};
inline const base::FixedError ErrIdentityCollision{"raw Curl attachment identity collision"};
inline const base::FixedError ErrAuthorityCollision{"raw Curl descriptor authority collision"};
inline const base::FixedError ErrCommitRejected{"raw Curl descriptor commit rejected"};
inline const base::FixedError ErrNotPublishable{"raw Curl descriptor is no longer publishable"};
inline const base::FixedError ErrDescriptorUnavailable{"raw Curl descriptor unavailable"};
inline const base::FixedError ErrDescriptorTransition{"raw Curl descriptor transition rejected"};
inline const base::FixedError ErrLocalGrant{"raw Curl local grant rejected"};
inline const base::FixedError ErrLocalAuthorizationUnavailable{
    "raw Curl local authorization unavailable"};
inline const base::FixedError ErrLocalAuthorizationRejected{
    "raw Curl local authorization rejected"};
inline const base::FixedError ErrLocalAuthorizationFailed{"raw Curl local authorization failed"};
inline const base::FixedError ErrLocalPrompt{"raw Curl local prompt unavailable"};
inline const base::FixedError ErrBearerRejected{"raw Curl bearer rejected"};
inline const base::FixedError ErrBearerActivationRejected{"raw Curl bearer activation rejected"};
inline const base::FixedError ErrBearerActivationFailed{"raw Curl bearer activation failed"};
inline const base::FixedError ErrAttachmentUnavailable{"raw Curl attachment unavailable"};
inline const base::FixedError ErrTerminalVersion{"raw Curl terminal version exhausted"};
inline const base::FixedError ErrTerminalRejected{"raw Curl terminal transition rejected"};
inline const base::FixedError ErrTerminalReconciliation{
    "raw Curl terminal CAS reconciliation failed"};
inline const base::FixedError ErrTerminalContention{"raw Curl terminal transition contention"};
inline const base::FixedError ErrExpiryRejected{"raw Curl attachment expiry rejected"};
inline const base::FixedError ErrExpiryTime{"raw Curl expiry time rejected"};
inline const base::FixedError ErrDurableUnavailable{"raw Curl durable attachment unavailable"};
// A publish step called the broker, whose lock it holds.
inline const base::FixedError ErrReentered{"raw Curl broker called from its own publish step"};
inline const base::FixedError ErrDurableNotCurrent{"raw Curl durable attachment is not current"};

// Compare-and-swap attempts of the terminal transitions and of the revocation
// of an earlier boot's records.
inline constexpr int kMaxTerminalAttempts = 16;
// Terminal records whose last change is older than this are deleted when a
// broker is built: no attachment lives longer, so nothing can still refer to
// them.
inline constexpr std::uint64_t kTerminalRetentionMS = kMaxLifetimeMS;
// Terminal records an issue finds still stored before it deletes the older
// ones, and how many of the latest the deletion keeps (so it runs once per
// batch).
inline constexpr std::size_t kMaxStoredTerminal = 32;
inline constexpr std::size_t kStoredTerminalKept = kMaxStoredTerminal / 2;

using PublishStep = std::function<base::Error()>;

// Which terminal records a broker built at `nowMS` deletes.
bool retentionExpired(const Record& r, std::uint64_t nowMS);

struct ExpiredAttachment {
  bool Expired = false;
  base::Error Err;
};

struct ExpiryPass {
  std::vector<AttachmentID> Expired;
  base::Error Err;
};

class Broker {
 public:
  // NewAt with the wall clock.
  static base::Result<std::unique_ptr<Broker>> New(std::shared_ptr<Persistence> persistence,
                                                   const BootGeneration& currentBoot);

  // Collects leftover tombstones, loads every stored record, revokes the
  // unfinished ones of other boots,
  // deletes terminal records last changed more than 8 h before `now`, indexes
  // the rest and runs the expiry pass. Errors: ErrBrokerArguments; LoadAll's;
  // ErrPersistedState; the foreign-boot invalidation's; ErrDuplicateAttachment,
  // ErrDuplicateDescriptor, ErrDuplicateBearer; CollectTombstones' and
  // DeleteTerminal's; the expiry pass's. Records revoked or deleted before a
  // failure stay so.
  static base::Result<std::unique_ptr<Broker>> NewAt(std::shared_ptr<Persistence> persistence,
                                                     Instant now, const BootGeneration& currentBoot,
                                                     base::Random& random = base::SystemRandom());

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Creates an "ISSUED" record and returns its descriptor (with its secret:
  // the caller wipes it after use), after deleting older terminal records
  // (see Retention). Errors: ErrIssueRequest, ErrCapabilitiesRejected,
  // ErrCapabilityCeiling, ErrDescriptorState (e.g. a redeem-by in the same
  // millisecond as now), ErrIdentityCollision, ErrAuthorityCollision,
  // DeleteTerminal's, Create's.
  base::Result<Descriptor> Issue(const IssueRequest& request, Instant now);

  // Runs `publish` under the broker lock while the descriptor is still
  // unredeemed and returns its result; writes nothing. Errors:
  // ErrCommitRejected, ErrNotPublishable. The step's own calls into the
  // broker answer ErrReentered (StatusLocal, which has no error, answers not
  // found); only calls from the step's own thread are recognised.
  base::Error CommitIssued(const AttachmentID& id, std::uint64_t expectedVersion,
                           const Hash32& digest, Instant now, const PublishStep& publish);

  // "ISSUED" -> "AWAITING_LOCAL_Y". Errors: ErrDescriptorUnavailable (every
  // mismatch, a late redemption, a failed write), ErrDescriptorTransition.
  base::Result<AttachmentID> Redeem(const Descriptor& descriptor, const Binding& serving,
                                    Instant now);

  // "AWAITING_LOCAL_Y" -> "AUTHORIZED_AWAITING_CHANNEL"; mints the bearer
  // (the caller wipes its secret). Errors: ErrLocalGrant,
  // ErrLocalAuthorizationUnavailable, ErrLocalAuthorizationRejected,
  // ErrLocalAuthorizationFailed.
  base::Result<AttachmentBearer> AuthorizeLocal(const AttachmentID& id, const LocalGrant& grant,
                                                Instant now);

  // "AWAITING_LOCAL_Y" -> "DENIED". Errors: ErrLocalPrompt, the terminal
  // transition's.
  base::Error DenyLocal(const AttachmentID& id, Instant now);

  // Checks a bearer against the stored record; the first success moves it to
  // "CONNECTED". Errors: ErrBearerRejected, ErrBearerActivationRejected,
  // ErrBearerActivationFailed.
  base::Result<Record> Authenticate(const AttachmentBearer& bearer, const Binding& serving,
                                    Instant now);

  // Any non-terminal state -> "REVOKED"; a terminal record succeeds without a
  // write. Errors: ErrAttachmentUnavailable, the terminal transition's.
  base::Error Revoke(const AttachmentID& id, Instant now);

  ExpiredAttachment ExpireAttachment(const AttachmentID& id, Instant now);
  // Expires every due record; the first failure ends the pass.
  ExpiryPass ExpireAttachments(Instant now);
  // The number ExpireAttachments expired, and its error.
  std::pair<std::size_t, base::Error> Expire(Instant now);

  // The cached record (terminal ones included) and true.
  std::pair<Record, bool> StatusLocal(const AttachmentID& id) const;

 private:
  Broker(std::shared_ptr<Persistence> persistence, const BootGeneration& boot, base::Random& random)
      : persistence_(std::move(persistence)), random_(random), boot_(boot) {}

  base::Result<Record> invalidateForeignBoot(Record r, std::uint64_t nowMS);
  base::Error terminate(const AttachmentID& id, std::string_view target, Instant now);
  base::Error terminateLocked(std::string_view target, std::uint64_t nowMS, const AttachmentID& id,
                              Record current);
  base::Result<Record> refreshLocked(const AttachmentID& id, const Record& cached);
  base::Result<Record> loadCurrentLocked(const AttachmentID& id);
  ExpiryPass expireLocked(std::uint64_t nowMS);
  // Deletes the older stored terminal records (see Retention). Error:
  // DeleteTerminal's; the records it deleted before failing are marked so.
  base::Error retireTerminalLocked(std::uint64_t nowMS);
  bool currentBoot(const Record& r) const;
  bool reentered() const;
  void dropIndexes(const Record& r);
  void addIndexes(const AttachmentID& id, const Record& r);

  std::shared_ptr<Persistence> persistence_;
  base::Random& random_;
  const BootGeneration boot_;
  mutable std::mutex mu_;
  // The thread running a publish step under mu_, so that its calls back into
  // the broker are refused instead of deadlocking.
  std::atomic<std::thread::id> publishing_{};
  std::map<AttachmentID, Record> byAttachment_;
  std::map<Hash32, AttachmentID> byDescriptor_;
  std::map<Hash32, AttachmentID> byBearer_;
  // Ended attachments in byAttachment_ whose records the vault no longer holds.
  std::set<AttachmentID> unstored_;
};

// Whether two records carry the same authorisation material.
bool sameAuthorizationMaterial(const Record& a, const Record& b);

}  // namespace cspcurl
