// Join approvals: the local access choice the person made during a join,
// carried to the first login on the attachment that join created so that the
// person is not asked a second time seconds later.
//
// An approval is single use, held in memory only, at most as many at a time
// as attachments are permitted, and lives until the first of: 300 s after it
// was remembered (counted on the continuous clock, so a wall clock set back
// cannot stretch it), or the consent's AuthorizationExpiry when one is set
// (a wall time, judged against the `now` each call is given).
//
// The Join host remembers the approval before the enrolment runs and forgets
// it when the join fails; the Login host consumes it at every login, and a
// lookup spends it whatever the checks decide. None of the operations reports
// an error: an approval that cannot be kept is dropped, and a consume that is
// not ok sends the Login host to its rekey or its prompt.
//
// Locks: `mu_` guards the table and the closed flag. While it is held the
// operations call into the customer admission and the supervisor (which take
// their own locks), so `mu_` comes before those, never after.
//
//   joinApprovalTable approvals(settings.MaximumAttachments, supervisor);
//   approvals.rememberJoinApproval(now, card, {admission}, candidate, session);
//   auto used = approvals.consumeJoinApprovalWithCustomer(now, summary, loginCandidate);
//   if (used.ok) ... skip the prompt, remember used.session ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/wall_time.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspsessionhosts/cooperative_admission.h"

namespace attachsupervisor {
class CompanionSupervisor;
}  // namespace attachsupervisor

namespace cspcompanionrecords {
class customerRuntimeAdmission;
}  // namespace cspcompanionrecords

namespace csploginflow {
struct OfferSummary;
}  // namespace csploginflow

namespace cspsessionhosts {

inline constexpr base::Duration kJoinApprovalLife = std::chrono::seconds(300);
inline constexpr std::string_view kLoginProfile = "link_login_v1";

// What a consume hands back; the rest is empty unless ok.
struct JoinApprovalUse {
  csplocalaccess::Session session;
  // Only when still valid at the consume's now (presentationCardAt).
  std::optional<csplocalaccess::PresentationCard> card;
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> customer;
  bool ok = false;
};

// Sets AuthorizationExpiry and AuthorizedAt each to the same instant in UTC
// truncated to a whole millisecond (a WallTime holds whole milliseconds and
// no monotonic reading, so the instant is kept as is), the three windows to
// whole milliseconds, and a zero reconnect window to the supervisor's
// default (what it admits for one).
void normalizeApprovalTimes(CooperativeCandidateOverview& candidate);

class joinApprovalTable {
 public:
  // `maximumAttachments` (1 to 3) bounds the table; `supervisor` may be null
  // (then no consume is ok); `clock` outlives the table.
  joinApprovalTable(int maximumAttachments,
                    std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor,
                    base::ContinuousClock& clock = base::SystemContinuousClock());

  joinApprovalTable(const joinApprovalTable&) = delete;
  joinApprovalTable& operator=(const joinApprovalTable&) = delete;

  // Keeps the approval under the candidate's AttachmentID (replacing one for
  // that attachment) unless: the table is closed or full after the sweep
  // (full counts an approval for the same attachment too); the candidate's
  // AttachmentID or ConsentTranscriptHash is all zero; the session is not
  // valid; more than one customer admission is given; or the one given has
  // no current pending policy, is narrowed by it (agent or media) or is bound
  // to another transcript. The card is kept only when valid at `now`.
  void rememberJoinApproval(
      base::WallTime now, const std::optional<csplocalaccess::PresentationCard>& card,
      std::span<const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> customers,
      const CooperativeCandidateOverview& candidate, const csplocalaccess::Session& session);

  // Deletes the approval of that attachment, if any.
  void forgetJoinApproval(const Hash32& attachmentID);
  // The same, only when the approval's candidate is of boot `boot`.
  void forgetJoinApprovalOfBoot(const Hash32& attachmentID,
                                const std::array<std::uint8_t, 16>& boot);

  // Spends the approval of the summary's attachment and answers ok only for
  // a first login (no retired attachment, generation 1, profile
  // "link_login_v1", the same attachment) on an attachment the supervisor
  // holds in this boot in "AUTHORIZED_AWAITING_CHANNEL" with a consent, when
  // the approved candidate, the candidate recomputed from the supervisor and
  // the login's candidate agree in every field (the consent record hash of
  // the join and the Profile aside; times to the millisecond), the session is
  // valid and a carried customer admission is bound to the login's
  // transcript and still current.
  JoinApprovalUse consumeJoinApprovalWithCustomer(base::WallTime now,
                                                  const csploginflow::OfferSummary& summary,
                                                  const CooperativeCandidateOverview& candidate);

  // Sets closed and drops every approval; remember does nothing and consume
  // is never ok afterwards.
  void close();

 private:
  struct pendingJoinApproval {
    std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> customer;
    CooperativeCandidateOverview candidate;
    base::ContinuousTime expiresAt;      // 300 s after remembering
    base::WallTime authorizationExpiry;  // the consent's, zero when unset
    csplocalaccess::Session access;
    std::optional<csplocalaccess::PresentationCard> card;
  };

  bool expiredLocked(const pendingJoinApproval& a, base::ContinuousTime tick,
                     base::WallTime now) const;
  void sweepLocked(base::ContinuousTime tick, base::WallTime now);
  bool qualifiesLocked(const pendingJoinApproval& approval,
                       const csploginflow::OfferSummary& summary,
                       const CooperativeCandidateOverview& candidate) const;

  const std::size_t maximum_;
  const std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor_;
  base::ContinuousClock& clock_;

  std::mutex mu_;
  std::map<Hash32, pendingJoinApproval> approvals_;  // under mu_
  bool closed_ = false;                              // under mu_
};

}  // namespace cspsessionhosts
