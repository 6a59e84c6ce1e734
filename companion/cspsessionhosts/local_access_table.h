// The runtime's local access records: for each login channel binding of this
// boot, what the local person chose (the Session), the customer runtime
// admission that bounded the choice, the controller's presentation card and,
// once the application channel is bound, that channel. Records are never
// stored on disk; they live as long as the runtime.
//
// A record's key (LocalAccessKey, compared byte for byte) is the login's
// exact authorisation and channel identity; a login and the binding it
// produces yield the same key. Two keys belong to the same channel when they
// are equal with the generation set to 0 on both.
//
// Life of a record:
//   remembered   rememberLocalAccess at acceptance: uncommitted, its clock
//                anchored at the acceptance time and following the
//                continuous clock (a wall clock set back does not extend
//                it); gone when that clock reaches the offer's expiry;
//   committed    resolveLocalAccess when its channel is first bound; older
//                generations of the channel are removed then;
//   bound        bindLocalAccess (local_media_handover.h): one channel per
//                record; from then on judged on the attachment's maintenance
//                clock or the runtime's current time;
//   gone         at its authorisation expiry, when a newer generation of its
//                channel commits, or at close.
// Every operation but rememberLocalPresentation first prunes: a record whose
// clock reads the zero time or has reached the authorisation expiry, or that
// is uncommitted at its commit-by time, is removed; a card outside its
// validity is dropped and the record kept. At most 1024 records.
//
// Every refusal is csplocalaccess::ErrSessionPolicyUnavailable ("target-local
// session policy unavailable"), except a customer admission's pendingPolicy
// errors, which pass unchanged. A refused call leaves the table as it was but
// for what its prune removed. The resolver's and effect leases' own failures
// are never passed on.
//
// Locks: the table's lock is taken after the customer checks and after the
// clock is made, and always before the supervisor's lock (its boot check is
// the only supervisor call under it); bindings are resolved and effect leases
// acquired with it released. A handover's own lock comes before it.
// The runtime outlives the table, and the table its readers and handovers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspsessionhosts/cooperative_admission.h"

namespace attachsupervisor {
struct CommittedApplicationBinding;
}  // namespace attachsupervisor

namespace cspcompanionrecords {
class customerRuntimeAdmission;
struct LocalAccessKey;
struct LocalAccessRecord;
}  // namespace cspcompanionrecords

namespace csploginflow {
struct OfferSummary;
}  // namespace csploginflow

namespace cspsessionhosts {

class SessionHostRuntime;
class localMediaHandover;

inline constexpr std::size_t kMaxLocalAccessRecords = 1024;

// The key of a login: attachment and slot and generation from the offer
// summary, the rest from the candidate.
cspcompanionrecords::LocalAccessKey localAccessKey(const csploginflow::OfferSummary& summary,
                                                   const CooperativeCandidateOverview& candidate);
// Every identifier non-zero, generation and grant version non-zero, expiry
// at least 1 ms.
bool wellFormed(const cspcompanionrecords::LocalAccessKey& key);
bool sameChannel(const cspcompanionrecords::LocalAccessKey& a,
                 const cspcompanionrecords::LocalAccessKey& b);

// A copy of one record as the connection receipt reads it.
struct LocalAccessRecordView {
  bool Committed = false;
  csplocalaccess::Session Session;
  attachsupervisor::ChannelKey ChannelKey;
  attachsupervisor::ChannelID Channel;
  std::optional<csplocalaccess::PresentationCard> Card;
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> Customer;
};

struct LocalAccessRekey {
  csplocalaccess::Session Session;
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> Customer;
  bool Ok = false;
};

class localAccessTable {
 public:
  // `runtime` supplies the supervisor and the clocks; remembered records
  // follow `clock`. Both outlive the table.
  explicit localAccessTable(const SessionHostRuntime& runtime,
                            base::ContinuousClock& clock = base::SystemContinuousClock());
  ~localAccessTable();
  localAccessTable(const localAccessTable&) = delete;
  localAccessTable& operator=(const localAccessTable&) = delete;

  // Remembers the accepted login's session. Refused for a malformed key, a
  // candidate of another attachment, an invalid session, `now` zero or not
  // before the offer's expiry or the authorisation expiry, more than one
  // admission, an admission whose transcript is not the candidate's or whose
  // policy would change the session (pendingPolicy's error as is), a closed
  // table or another boot. The same key again is accepted unchanged only with
  // an equal session and the same admission object. A new key is refused at
  // 1024 records or when a record of another channel has the same label; it
  // takes over the valid card of the highest lower generation of its channel
  // with the same label.
  base::Error rememberLocalAccess(
      const csplocalaccess::Session& session, const csploginflow::OfferSummary& summary,
      const CooperativeCandidateOverview& candidate, base::WallTime now,
      std::span<const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> customers =
          {});
  // Replaces the record's card with a copy of `card` when it is valid at
  // `now` and the record is live; does nothing otherwise. Does not prune.
  void rememberLocalPresentation(const std::optional<csplocalaccess::PresentationCard>& card,
                                 base::WallTime now, const csploginflow::OfferSummary& summary,
                                 const CooperativeCandidateOverview& candidate);
  // The session and admission of the highest committed lower generation of
  // the login's channel; not ok for a login that demands local consent or
  // retires an attachment, a closed table or a malformed key.
  LocalAccessRekey rekeyLocalAccess(base::WallTime now, const csploginflow::OfferSummary& summary,
                                    const CooperativeCandidateOverview& candidate);
  // Commits the snapshot's record at the runtime's application time and
  // removes the older generations of its channel; its session.
  base::Result<csplocalaccess::Session> resolveLocalAccess(
      const attachsupervisor::BindingSnapshot& snapshot);

  // Binds the committed record of `binding` to its channel (one channel per
  // record; the same channel again is accepted) and returns its reader. A
  // direct binding carries no stream; a phone-routed one a stream name of
  // 1-128 of [A-Za-z0-9._:-] beginning with a letter or digit.
  base::Result<csplocalaccess::Reader> bindLocalAccess(
      bool direct, std::string_view ownerStream,
      const attachsupervisor::CommittedApplicationBinding& binding);
  // The bound record's current session (a raised media after a handover).
  base::Result<csplocalaccess::Session> readBoundLocalAccess(
      const attachsupervisor::CommittedApplicationBinding& binding);
  // Opens a handover of the media onto the direct channel "link-" + unpadded
  // canonical base64url of its 16-byte identifier, owned by the phone channel
  // of `ownerStream`: exactly one bound owner and one bound target, both
  // committed with the agent allowed, of the same attachment, consent, grant,
  // boot, grant version and expiry, and no pending handover on the target.
  // It lives 115 s on the continuous clock.
  base::Result<std::shared_ptr<localMediaHandover>> prepareLocalMediaHandover(
      const base::Context& ctx, std::string_view directSessionID, std::string_view ownerStream);

  // Under the lock, without pruning: the admission and commit state of
  // `key`'s record; none when closed or absent.
  std::optional<cspcompanionrecords::LocalAccessRecord> LookupLocalAccess(
      const cspcompanionrecords::LocalAccessKey& key) const;
  // Under the lock: prunes at `at`, then a copy of `key`'s record; none when
  // closed or absent.
  std::optional<LocalAccessRecordView> LookupLocalAccessReceipt(
      const cspcompanionrecords::LocalAccessKey& key, base::WallTime at);

  // Sets closed and drops every record; idempotent.
  // Deletes every record of `attachment` in boot `boot` and returns the
  // media handovers they held, for the caller to cancel once this table's
  // lock is released.
  std::vector<std::shared_ptr<localMediaHandover>> forgetAttachmentRecords(
      const attachsupervisor::AttachmentID& attachment,
      const attachsupervisor::BootGeneration& boot);

  void close();
  bool closed() const;

 private:
  friend class localMediaHandover;
  struct record;

  void pruneLocked(base::WallTime now);
  bool currentBootLocked(const cspcompanionrecords::LocalAccessKey& key) const;
  record* findLocked(const cspcompanionrecords::LocalAccessKey& key);
  void clearPending(const cspcompanionrecords::LocalAccessKey& key,
                    const localMediaHandover* handover);

  const SessionHostRuntime& runtime_;
  base::ContinuousClock& clock_;
  mutable std::mutex mu_;                                   // localAccessMu
  std::map<std::string, std::unique_ptr<record>> records_;  // under mu_
  bool closed_ = false;                                     // under mu_
};

}  // namespace cspsessionhosts
