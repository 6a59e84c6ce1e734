// The local access choice and the controller's card as a join approval
// carries them.
//
// The local access package (its Session and PresentationCard, and the card
// check at a time) is being built beside this one; until it lands here the
// approvals hold these values, which carry exactly what the table reads of
// them: whether the session is valid, its agent flag and media mode, and the
// card's validity window. Replacing them is a matter of these aliases and
// approvedCardAt.
#pragma once

#include <optional>
#include <string>

#include "base/wall_time.h"

namespace cspcompanionruntime {

struct joinApprovalSessionValue {
  bool Agent = false;
  std::string Media;  // "none", "view" or "interactive"
  std::string ConnectionLabel;
  bool ConnectionReceipt = false;

  // A valid policy ("none" only with the agent; "view" or "interactive"
  // either way) and a label of five base32 characters, a hyphen and five
  // more; the receipt flag is not checked.
  bool Valid() const;
  friend bool operator==(const joinApprovalSessionValue&, const joinApprovalSessionValue&) = default;
};

struct joinApprovalCardValue {
  std::string Name;
  base::WallTime IssuedAt;
  base::WallTime ValidUntil;
  friend bool operator==(const joinApprovalCardValue&, const joinApprovalCardValue&) = default;
};

using JoinApprovalSession = joinApprovalSessionValue;
using JoinApprovalCard = joinApprovalCardValue;

// A copy of the card when `now` is set, not before IssuedAt and before
// ValidUntil; none otherwise (also for no card).
std::optional<JoinApprovalCard> approvedCardAt(const std::optional<JoinApprovalCard>& card,
                                               base::WallTime now);

}  // namespace cspcompanionruntime
