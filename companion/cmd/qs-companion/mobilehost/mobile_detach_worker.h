// The detach control of a Mobile-started host.
//
// serveMobileProductDetachControl hands each detach control document the
// parent passes down to the Mobile product and sends the product's answer
// back under the same correlation identifier, one at a time, until its
// context ends or a lane, binding or product failure ends it.
//
// awaitMobileProductDetach tells a failed owner-bound worker whether the
// phone has been detached: at once when it is (or when no detach is in
// progress), else after watching a detach in progress every 10 ms for up
// to 120 s on the given clock.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_process.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"

namespace mobilehost {

inline const base::FixedError ErrMobileDetachLaneFailed{"Mobile Companion detach lane failed"};
inline const base::FixedError ErrMobileDetachBinding{
    "Mobile Companion detach lane binding rejected"};
inline const base::FixedError ErrMobileDetachResponse{"Mobile Companion detach response rejected"};
inline const base::FixedError ErrMobileDetachResponseFailed{
    "Mobile Companion detach response failed"};

inline constexpr base::Duration kMobileDetachWait = std::chrono::seconds(120);
inline constexpr base::Duration kMobileDetachTick = std::chrono::milliseconds(10);

base::Error serveMobileProductDetachControl(
    const base::Context& ctx, const std::shared_ptr<mobileProductProcess>& process,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane);

bool awaitMobileProductDetach(const base::Context& ctx,
                              const std::shared_ptr<mobileProductProcess>& process,
                              base::ContinuousClock& clock = base::SystemContinuousClock());

}  // namespace mobilehost
