// The local person's session policy for one channel, as the owner of a
// customer session reads it: whether agent use was granted, which media
// ("none", "view" or "interactive"), and the connection label and receipt
// flag the policy was granted under.
//
// A bound reader (BoundReader) ties a channel to the policy it was admitted
// with: raising the media level locally is accepted (the handover rule),
// lowering it, or changing the label, agent flag or receipt flag, makes the
// reader fail with ErrLocalPolicyUnavailable.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cspcustomeraccess {

inline const base::FixedError ErrLocalPolicyUnavailable{"target-local session policy unavailable"};

struct LocalPolicy {
  bool Agent = false;
  std::string Media;  // "none", "view" or "interactive"

  // Media "view" or "interactive", or "none" with Agent set.
  bool Valid() const;
  friend bool operator==(const LocalPolicy&, const LocalPolicy&) = default;
};

struct LocalSession {
  LocalPolicy Policy;
  std::string ConnectionLabel;  // "ABCDE-23456": five of A-Z, 2-7, a hyphen, five more
  bool ConnectionReceipt = false;

  // A valid policy and a well-formed label.
  bool Valid() const;
  friend bool operator==(const LocalSession&, const LocalSession&) = default;
};

// Returns the local person's current session, or an error.
using LocalAccessReader = std::function<base::Result<LocalSession>()>;

// The policy with its media raised to the higher of its own and `media`
// ("none" < "view" < "interactive"). ErrLocalPolicyUnavailable for an invalid
// policy or an unknown media value.
base::Result<LocalPolicy> AddHandoverMedia(const LocalPolicy& policy, std::string_view media);

// A reader bound to `session`: fails with ErrLocalPolicyUnavailable unless
// the bound session is valid and, when `reader` is given, its current session
// is readable, valid, has the same label, agent flag and receipt flag, and its
// media is at least the bound media. Returns the current session (the bound
// one without a reader).
LocalAccessReader BoundReader(LocalSession session, LocalAccessReader reader);

}  // namespace cspcustomeraccess
