// The registry's Mobile relay ticket: the answer to a "mobile_rendezvous_ticket"
// request, in the relay ticket envelope {1 Body, 2 Signature} (1..3072 bytes,
// Body 1..2048, Signature 64). Body is a cspidentity::RegistryMobileRelayTicketBody
// signed by a registry trust key over kMobileRelayTicketSigningLabel (39 bytes,
// its zero byte included) followed by Body exactly as carried.
//
// VerifyMobileRelayTicket checks the envelope and signature against one given
// registry key; mobileTicketMatchesProof checks that a verified body answers
// exactly one proof. Both are pure.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/registry_bodies.h"

namespace cspregistryv2 {

inline constexpr std::string_view kMobileRelayTicketSigningLabel{
    "DA Roroza Relay registration ticket v2\0", 39};

inline const base::FixedError ErrMobileRendezvousTicket{"Vazeva Rudaz ticket rejected"};

// The ticket body when, in order: the ticket is 1 to 3072 bytes, the audience
// a valid realm text, the key id 32 bytes and the public key a canonical
// Ed25519 key; the envelope is exact with a 1..2048-byte body and a 64-byte
// signature; the body decodes exactly and passes its own Validate; it names
// `audience` and `keyID` (constant time); and `publicKey` signed it. Every
// failure, the body check's included, is ErrMobileRendezvousTicket.
base::Result<cspidentity::RegistryMobileRelayTicketBody> VerifyMobileRelayTicket(
    base::ByteView ticket, std::string_view audience, base::ByteView keyID,
    base::ByteView publicKey);

// True when `ticket` answers exactly `proof`: the proof verifies for the
// ticket's audience, the ticket body is valid, the roles agree, the ticket's
// window starts inside the proof's and ends no later than the proof and its
// challenge, its four digests are those of the proof, the proposal, the
// requester binding and the proposal's target, and its route, manifest,
// relay and release values are the proposal's.
bool mobileTicketMatchesProof(base::ByteView proof,
                              const cspidentity::RegistryMobileRelayTicketBody& ticket);

}  // namespace cspregistryv2
