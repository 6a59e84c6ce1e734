// A pending local media handover: the phone owner's request to move the
// session's media onto the controller's direct channel, waiting for the
// local person's answer (made by localAccessTable::prepareLocalMediaHandover).
//
// It ends exactly once: approved (the raised media written into the direct
// channel's record), cancelled, or refused on approve; each way clears the
// target's pending mark. It expires 115 s after prepare, measured on the
// continuous clock, so a wall clock set back never keeps it alive; after that
// approve refuses and a new prepare for the target is accepted.
//
// Locks: the handover's lock, then the table's; effect leases are acquired
// under the handover's lock but never under the table's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/cspcompanionrecords/customer_runtime_application.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspsessionhosts/local_access_table.h"

namespace cspsessionhosts {

inline constexpr base::Duration kLocalMediaHandoverLifetime = std::chrono::seconds(115);

// What the person is shown for a handover.
struct LocalHandoverMediaPrompt {
  std::optional<csplocalaccess::PresentationCard> Card;
  csplocalaccess::Session Existing;
  base::WallTime AccessExpiry;
  int OtherConnections = 0;
};

// Asks the person: (agent, media, accepted) or an error.
using LocalHandoverMediaConsent = std::function<base::Result<std::tuple<bool, std::string, bool>>(
    const base::Context&, const LocalHandoverMediaPrompt&)>;

class localMediaHandover {
 public:
  // Writes AddHandoverMedia(existing, media) into the target's record when
  // (agent, media) is exactly that policy, the handover is pending and
  // unexpired, and both channels and records are still what prepare found;
  // both channels' effect leases are held while the record changes. Any
  // refusal closes the handover and leaves the record unchanged.
  base::Result<csplocalaccess::Session> approve(const base::Context& ctx, bool agent,
                                                std::string_view media);
  // Closes a pending handover and clears its mark; nothing otherwise.
  void cancel();

  const csplocalaccess::Session& Existing() const { return existing_; }
  const std::optional<csplocalaccess::PresentationCard>& Card() const { return card_; }
  const attachsupervisor::CommittedApplicationBinding& Target() const { return binding_; }
  const attachsupervisor::CommittedApplicationBinding& Owner() const { return owner_; }
  // Prepare's current time + 115 s, as shown; expiry itself is judged on the
  // continuous clock.
  base::WallTime Expires() const { return expires_; }
  // 115 s or more have passed on the continuous clock since prepare.
  bool Expired() const;

 private:
  friend class localAccessTable;
  localMediaHandover(localAccessTable& table, cspcompanionrecords::LocalAccessKey key)
      : table_(table), key_(key) {}
  void clearPending();

  std::mutex mu_;
  bool closed_ = false;  // under mu_
  localAccessTable& table_;
  const cspcompanionrecords::LocalAccessKey key_;
  cspcompanionrecords::LocalAccessKey ownerKey_;
  attachsupervisor::CommittedApplicationBinding binding_;
  attachsupervisor::CommittedApplicationBinding owner_;
  std::string ownerStream_;
  csplocalaccess::Session existing_;
  std::optional<csplocalaccess::PresentationCard> card_;
  base::WallTime expires_;
  base::ContinuousTime prepared_;
};

}  // namespace cspsessionhosts
