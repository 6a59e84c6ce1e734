// The local person's answer to one Login, decideLogin's prompt step
// (login_decision.h; within the package, not part of its interface).
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace cspcarrier {
class Conn;
}  // namespace cspcarrier

namespace cspcompanionrecords {
class customerRuntimeAdmission;
}  // namespace cspcompanionrecords

namespace cspsessionhosts {
struct CooperativeAdmissionOverview;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

// Before a wait for a person: the Login has not ended (`ctx`), and a
// connection that can read ahead does so, so that its controller's leaving
// ends the consent context meanwhile. `connection` may be null.
base::Error watchLoginConnection(const base::Context& ctx, cspcarrier::Conn* connection);

// The local person's answer through `prompt` under `ctx`: the chosen
// session, none for a refusal. The selection is bound to `customer` when
// there is one; `active` counts the other connections shown.
base::Result<std::optional<csplocalaccess::Session>> askLoginConsent(
    const cspsessionhosts::LocalLoginConsent& prompt, const base::Context& ctx,
    cspcarrier::Conn* connection, const csploginflow::OfferSummary& offer,
    const cspsessionhosts::CooperativeCandidateOverview& overview,
    const cspsessionhosts::CooperativeAdmissionOverview& active,
    const std::optional<cspsessionhosts::CooperativeAdmissionPrompt>& cooperative,
    const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>& customer);

}  // namespace cspcompanionruntime
