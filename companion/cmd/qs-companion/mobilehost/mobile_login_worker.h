// The Mobile-routed logins of a Mobile-started host, and their consent.
//
// serveMobileProductLogins takes the login connections the phone opens over
// the lane one at a time, runs each through the process's Mobile-routed
// Login host and counts a login as a connection from its readiness until it
// has been closed. Status-2 retries, local consent refusals and broken frame
// headers (while the worker lives) let it take the next login; any other
// login error and every lane failure end it.
//
// A Mobile-routed login is decided by the parent, which answers for the
// phone: after the candidate was checked against its own bounded
// maintenance window (at most 8 hours, holding at the process's current
// time), the plain road asks RequestLoginConsent, the handover road
// RequestHandoverLoginConsent. An allowed prompt with an access selection
// selects agent access without media.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_process.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"

namespace cspsessionhosts {
struct LoginConsentPrompt;
}  // namespace cspsessionhosts

namespace mobilehost {

inline const base::FixedError ErrMobileLoginReadinessUnavailable{
    "Mobile-routed Companion readiness observer unavailable"};
inline const base::FixedError ErrMobileLoginLaneFailed{"Mobile-routed Companion Login lane failed"};
inline const base::FixedError ErrMobileLoginNoConnection{
    "Mobile-routed Companion Login lane returned no connection"};
inline const base::FixedError ErrMobileLoginReadinessRepeated{
    "Mobile-routed Companion Login readiness repeated"};
inline const base::FixedError ErrMobileLoginWindow{
    "Mobile-routed Login authorization window rejected"};
inline const base::FixedError ErrMobileLoginProjection{
    "authenticated Mobile Login projection rejected"};
inline const base::FixedError ErrMobileLoginDecision{
    "Mobile-routed Companion Login decision unavailable"};
inline const base::FixedError ErrMobileHandoverBinding{"Mobile handover Login binding rejected"};
inline const base::FixedError ErrMobileHandoverProjection{
    "Mobile handover Login projection rejected"};
inline const base::FixedError ErrMobileHandoverLane{"Mobile handover consent lane unavailable"};

// Serves logins until `ctx` ends or a login or lane failure ends it.
// `ready` admits a login (counts it); `disconnected` counts it down.
base::Error serveMobileProductLogins(
    const base::Context& ctx, const std::shared_ptr<mobileProductProcess>& process,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    std::function<base::Error()> ready, std::function<void()> disconnected);

std::tuple<bool, base::Error> requestCurrentMobileProductLoginConsent(
    const base::Context& ctx, const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    base::WallTime now, const cspsessionhosts::LoginConsentPrompt& prompt);

std::tuple<bool, base::Error> requestMobileProductLoginConsent(
    const base::Context& ctx, const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    base::WallTime authorizedAt, base::WallTime authorizedUntil,
    const cspsessionhosts::LoginConsentPrompt& prompt);

std::tuple<bool, base::Error> requestCurrentMobileProductHandoverLoginConsent(
    const base::Context& ctx, const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    base::WallTime now, std::string_view streamID,
    const cspsessionhosts::LoginConsentPrompt& prompt, std::string_view handoverAttempt);

}  // namespace mobilehost
