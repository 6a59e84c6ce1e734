// The Join host's pure steps: the attachment proposal and effective consent
// a join produces, the controller identity check, the local decision's time
// limit, and the two callbacks (local prompt, agent resolver) run on tasks of
// their own so that an ended join never waits for a person or a resolver.
#pragma once

#include <string>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspsessionhosts {

inline const base::FixedError ErrJoinProposalRejected{"Join attachment proposal rejected"};
inline const base::FixedError ErrJoinOfferExpired{"Join offer expired before local consent"};
inline const base::FixedError ErrJoinConsentCancelled{"Join local consent cancelled"};
inline const base::FixedError ErrJoinResolverCancelled{"Join Agent resolver cancelled"};

inline const base::FixedError ErrJoinConsentTargetRejected{
    "Companion Join consent target rejected"};

inline constexpr std::string_view kJoinProfile = "link_join_v1";

// The effective grant digest of `request` when it names `companion`: the
// companion's realm, the first 32 bytes of its fingerprint (zero-filled when
// shorter) as CompanionIdentity, its public ID and display name.
// ErrJoinConsentTargetRejected otherwise, or when the digest fails.
base::Result<cspsupervisor::Hash32> joinConsentTarget(const cspsupervisor::ConsentRequest& request,
                                                      const cspidentity::Binding& companion);

// The proposal of a joining controller. ErrJoinProposalRejected when the
// offer's agent fingerprint or requested grant digest is all zero, its agent
// public ID lies outside 100000000 to 999999999 or its display name is empty.
base::Result<attachsupervisor::AttachmentProposal> joinAttachmentProposal(
    const cspjoinflow::OfferSummary& offer, const cspsupervisor::ConsentRequest& request);

// The request's values with the given grant hash and transcript; every list
// copied; ConsentRecordHash left zero.
cspsupervisor::EffectiveConsent joinEffectiveConsent(const cspsupervisor::ConsentRequest& request,
                                                     const cspsupervisor::Hash32& grantHash,
                                                     const cspsupervisor::Hash32& transcript);

// True only when `binding` validates, is of kind "agent" in `realm`, names the
// offer's agent public ID and display name, and its fingerprint is exactly the
// offer's 32-byte agent fingerprint.
bool bindingMatchesJoin(const cspidentity::Realm& realm, const cspidentity::Binding& binding,
                        const cspjoinflow::OfferSummary& offer);

// A child of `parent` limited by the smaller of the offer's and the
// authorization's remaining time at `now` (a zero authorization expiry sets
// no limit). ErrJoinOfferExpired when the parent has ended, `now` or the
// offer expiry is the zero time, or that time is not positive.
base::Result<base::CancelableContext> localJoinDecisionContext(
    const base::Context& parent, base::WallTime now, cspjoinflow::Time offerExpiry,
    base::WallTime authorizationExpiry,
    base::ContinuousClock& clock = base::SystemContinuousClock());

// Runs `confirm` on a task of its own with a copy of `prompt` and returns its
// answer, or ErrJoinConsentCancelled when the context is absent or has ended
// (at once, or while waiting), or `confirm` is absent. A late answer is
// dropped and its task ends with the callback.
std::tuple<std::string, std::string, bool, base::Error> invokeLocalJoinConsent(
    const base::Context& ctx, const LocalJoinConsent& confirm, const JoinConsentPrompt& prompt);

// As invokeLocalJoinConsent for the resolver: ErrJoinResolverCancelled.
base::Result<cspidentity::Binding> invokeJoinAgentResolver(const base::Context& ctx,
                                                           const JoinAgentResolver& resolve,
                                                           const cspjoinflow::OfferSummary& offer);

}  // namespace cspsessionhosts
