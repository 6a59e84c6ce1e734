// The attachment supervisor: the one in-memory authority of a companion run
// over which controllers are attached, over which channels, with what local
// consent and in which boot.
//
// This package holds that authority; the records it commits (consent
// records and audits, enrollment states, the operation journal) and their
// vault persistence live in cspsupervisor, which never includes this package.
// Its layers, each in its own header:
//
//   ids.h                the fixed-size identifiers, newRandom16/32
//   vocabulary.h         the state vocabularies with their wire words, StartupOrigin
//   channel.h            a channel and an attachment's registry of bound channels
//   attachment_context.h one attachment's state machine; the boot's registry
//   consent_authority.h  the local consent authority: durable first, then applied
//   channel_lifecycle.h  the boot's channels by slot and generation, rekeys, quotas
//   resource_coordinator.h
//                        exclusive leases on named resources for operations
//   authenticated_context.h
//                        the boot's leases of authenticated request contexts
//   application_binding.h
//                        what the application layer sees: handles, binding
//                        snapshots, effect leases, the resolver, the ledger
//   application_handles.h
//                        the boot's handles, finalization leases, terminal closes
//   application_runtimes.h
//                        pending login connections, served channel runtimes
//   companion_supervisor.h
//                        CompanionSupervisor: boots, tick, emergency stop, the
//                        Mobile gate's operation admissions
//   media_session.h      media sessions of live channels, TURN credential
//                        scopes bound to one channel, the permits it signs
//   mobile_detach.h      the Mobile detach transaction: preparations, gate
//                        tokens, the drain wait, effect leases
//   mobile_return.h      the Mobile return: effect and completion leases, the
//                        recovered completion after a restart
//   login_adoption.h     adoption of a committed login: restore or match the
//                        attachment, publish its channel or the rekeyed
//                        successor, install its handle, consume the lease
//   attachment_operations.h
//                        the guards and texts of the attachment and channel
//                        operations: proposals, consent, channel steps, close,
//                        detach, revoke, direct Companion readiness
//   enrollment_steps.h   the enrollment steps' texts and records, the primary
//                        endpoint registration callback
//   operation_journal.h  the durable, idempotent journal of mutating
//                        operations: reservations under admission leases,
//                        transitions, recovery, retention
//   attachment_overview.h
//                        copy-only summaries of the boot's active attachments
//
// The security-state gate that the supervisor's constructor requires is
// cspfeature::Gate.
//
// States. An attachment moves PROPOSED -> AUTHENTICATING -> AWAITING_LOCAL_Y,
// then on the local person's answer to AUTHORIZED_AWAITING_CHANNEL (or through
// CONSENT_CONFIRMED_PENDING_ENROLMENT and AUTHORIZED_AWAITING_AGENT_ACK when it
// enrolls), to CONNECTED while it holds a bound channel and DETACHED inside its
// reconnect window; ENDED, DENIED, EXPIRED, REVOKED and FAILED_CLOSED are
// terminal and never left. A transition applies completely or fails with one
// fixed text and changes nothing.
//
// Durable first: every consent and denial is committed to the vault before
// the attachment moves. When the move then fails, the decision reports a
// text ending in "requires recovery" and leaves the attachment as it was.
//
// Concurrency: nothing here starts a task; everything runs on its callers'.
// Lock order, outermost first:
//
//   consent authority mutex (one per supervisor, every consent decision)
//     vault persistence mutex (taken and released inside a durable step)
//   supervisor lock (shared in per-attachment entry points)
//     attachment registry -> attachment context -> its channel registry -> channel
//     operation journal -> vault persistence mutex (a journal releases its
//       admission leases, which take the supervisor lock, only after its own)
//
// No method takes an outer lock while holding an inner one, and no lock here
// is held across a call to a caller's code except the consent authority's
// persist and apply steps, which run under its mutex by design (a step that
// calls back into the authority is refused, not deadlocked).
//
// Usage sketch (the supervisor's own steps, with its checks left out):
//
//   auto authority = attachsupervisor::NewLocalConsentAuthority(*vaultPersistence);
//   auto id = attachsupervisor::newRandom32(nullptr);          // never all zero
//   auto a = attachsupervisor::newAttachment(AttachmentID(*id), boot, proposal);
//   registry.Add(*a);
//   (*a)->beginAuthentication();
//   (*a)->authenticationComplete(transcriptHash);              // AWAITING_LOCAL_Y
//   auto consent = authority->Authorize(a->get(), request);    // vault, then memory
//   (*a)->bindChannel(channel);                                // CONNECTED
#pragma once

#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/application_handles.h"
#include "companion/attachsupervisor/application_runtimes.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/attachment_operations.h"
#include "companion/attachsupervisor/attachment_overview.h"
#include "companion/attachsupervisor/authenticated_context.h"
#include "companion/attachsupervisor/channel.h"
#include "companion/attachsupervisor/channel_lifecycle.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/consent_authority.h"
#include "companion/attachsupervisor/enrollment_steps.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/attachsupervisor/media_session.h"
#include "companion/attachsupervisor/mobile_detach.h"
#include "companion/attachsupervisor/mobile_return.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/resource_coordinator.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspfeature/gate.h"
