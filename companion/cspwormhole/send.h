// Sending one invitation payload over Magic Wormhole.
//
// SendWithTimeSource validates the payload, bounds the invitation by its
// expiry on the continuous clock and tries up to 16 times to get a wormhole
// code that has a short display code: each attempt has 12 s (a timer on the
// shared timer service that only cancels the attempt), and a code without a
// short form is withdrawn and the next attempt made. The returned Sender
// carries the short code; its Done yields exactly one value once the transfer
// ends: no error when the phone acknowledged the payload, otherwise
// ErrNotDelivered.
//
// Build settings (CMake cache variables, neither packaged trust nor a
// setting): QS_WORMHOLE_APPID_DOMAIN, the domain in front of the application
// identifier's path "/quorvel-stack/companion-invitation-v2", and
// QS_WORMHOLE_RENDEZVOUS_URL, the rendezvous server an empty address selects
// (by default the one Debian's magic-wormhole client uses).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cspwormhole/connection_data.h"
#include "companion/cspwormhole/time.h"

namespace cspwormhole {

inline const base::FixedError ErrContextMissing{"Wormhole invitation context is missing"};
inline const base::FixedError ErrTimeUnavailable{"Wormhole invitation time unavailable"};
inline const base::FixedError ErrLifetimeUnavailable{
    "Wormhole invitation expired or time unavailable"};
inline const base::FixedError ErrRendezvousUnavailable{"Wormhole rendezvous is unavailable"};
inline const base::FixedError ErrNoShortCode{"Wormhole invitation could not allocate a short code"};
inline const base::FixedError ErrNotDelivered{"Wormhole invitation was not delivered"};

inline constexpr int kSendAttempts = 16;
inline constexpr std::chrono::seconds kAttemptLimit{12};

// The application identifier: QS_WORMHOLE_APPID_DOMAIN followed by
// "/quorvel-stack/companion-invitation-v2".
std::string ApplicationID();
// The rendezvous server an empty address selects.
std::string DefaultRendezvousURL();

class Sender {
 public:
  std::string Code;  // the short display code
  Time ExpiresAt;    // the payload's expiry
  // One value, then closed: empty error when delivered, else ErrNotDelivered.
  base::OneSlot<base::Error> Done;

  // Ends the transfer (the attempt, then the invitation lifetime) and waits
  // until nothing of it runs any more (its threads have ended). Safe to call
  // more than once and after the end.
  void Close() const {
    if (cancel_) cancel_();
  }

 private:
  friend base::Result<Sender> SendWithTimeSource(const base::Context*, std::string_view,
                                                 const ConnectionData&,
                                                 std::function<void(const std::string&)>,
                                                 const Clock&);
  std::function<void()> cancel_;
};

// `ctx` nullptr is the missing context (ErrContextMissing); `address` empty
// selects DefaultRendezvousURL(); `verifier` (may be empty) gets the
// verifier text when the peer has completed the key agreement; `clock` is
// read at the start and at the verifier step. Errors, in order:
// ErrContextMissing, ErrTimeUnavailable (no clock or the zero time), the
// payload's Validate error, ErrInvitationPayload (over 2048 bytes),
// ErrLifetimeUnavailable, the limit's context error, ErrRendezvousUnavailable
// (an attempt that failed before a code), ErrNoShortCode (16 codes without a
// short form).
base::Result<Sender> SendWithTimeSource(const base::Context* ctx, std::string_view address,
                                        const ConnectionData& payload,
                                        std::function<void(const std::string&)> verifier,
                                        const Clock& clock);

}  // namespace cspwormhole
