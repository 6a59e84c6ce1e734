// Product relay rendezvous: making a prepared product connection reachable
// through the security relay of its ConnectionInfo.
//
// The connection run opens the initial relay once per connection
// (LocalPackage::openProductInitialRelay, local_package.h): it checks that the
// connection is still the current, authorised one, has the companion sign a
// relay registration proof for the "rendezvous_endpoint" (or lets the
// connection's endpoint admission prepare the ticket), obtains a single-use
// ticket from the Registry, derives the companion's product admission from
// its own release and the embedded manufacturer trust, and opens the relay
// channel with a possession capability. Once the channel carries the
// controller, terminalizeOpenedProductRelay records in the issuance store
// that the relay opened.
//
// Every check of currency is repeated after each slow Registry step (before
// the proof, after the challenge, after the ticket), so a connection that was
// retired, replaced or whose issuance or trust changed meanwhile fails
// instead of registering. Registry, trust store, issuance store and relay
// calls run with the package's connection lock released.
//
// This file holds the texts, the relay channel's material and the two
// admission functions; the package's operations are declared in
// local_package.h.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspregistryv2/relay_ticket_operations.h"

namespace csplocalpackage {

inline const base::FixedError ErrProductConnectionAuthorityUnavailable{
    "portable Companion product connection authority unavailable"};
inline const base::FixedError ErrProductRelayUnavailable{
    "portable Companion product Relay unavailable"};
inline const base::FixedError ErrExternalEndpointGrantOwnerUnavailable{
    "external Companion endpoint grant owner unavailable"};
inline const base::FixedError ErrProductRelayAuthorityUnavailable{
    "portable Companion product Relay authority unavailable"};
inline const base::FixedError ErrRelayProductAdmissionUnavailable{
    "portable Companion Relay product admission unavailable"};
inline const base::FixedError ErrProductRelayChannelRejected{
    "portable Companion product Relay channel rejected"};
inline const base::FixedError ErrEndpointProofOwnerUnavailable{
    "Companion endpoint proof owner unavailable"};
inline const base::FixedError ErrProductRelayChallengeUnavailable{
    "portable Companion product Relay challenge unavailable"};
inline const base::FixedError ErrProductRelayRequesterUnavailable{
    "portable Companion product Relay requester unavailable"};
inline const base::FixedError ErrProductRelayManifestUnavailable{
    "portable Companion product Relay manifest unavailable"};
inline const base::FixedError ErrProductRelayClockUnavailable{
    "portable Companion product Relay clock unavailable"};
inline const base::FixedError ErrProductRelayProofRejected{
    "portable Companion product Relay proof rejected"};
inline const base::FixedError ErrOpenedRelayOwnerAuthorityUnavailable{
    "portable Companion opened Relay authority unavailable"};
inline const base::FixedError ErrOpenedRelayTerminalizationRejected{
    "portable Companion opened Relay terminalization rejected"};
inline const base::FixedError ErrOpenedRelayOwnerEnded{
    "portable Companion opened Relay owner ended"};
inline const base::FixedError ErrProductConnectionRaced{
    "portable Companion product connection raced"};
inline const base::FixedError ErrProductConnectionNotPrepared{
    "portable Companion product connection must be prepared first"};
inline const base::FixedError ErrManufacturerAdmissionUnavailable{
    "Companion manufacturer admission unavailable"};

// The product role of every projection and admission here.
inline constexpr std::string_view kProductRelayRole = "qs-companion";
// The identity challenge action the endpoint proof carries.
inline constexpr std::string_view kProductRelayChallengeAction = "rendezvous_endpoint";

// What the relay channel is opened with.
struct productRelayChannelMaterial {
  cspconnectioninfo::VerifiedTrust trust;
  cspregistryv2::RelayAuthorization authorization;  // spent by the opening
  cspproductadmission::Admission admission;
};

// The companion's admission at `now`: the embedded product trust verified
// for "qs-companion" with this build's profile, build id and channel (its
// error unchanged), then producerManufacturerAdmission with that profile.
base::Result<cspproductadmission::Admission> productRelayAdmission(
    base::WallTime now, const cspproductrelease::Verified& release);

// The admission of `release` under the manufacturer roots of `profile` (an
// encoded artifact trust profile):
//   1 the release's Product "qs-companion", the profile parsing and naming
//     that role, `now` set and not before 1970: else
//     ErrManufacturerAdmissionUnavailable;
//   2 verifyProducerPackageRelease with a copy of the release's statement,
//     `now` and its 32-byte artifact manifest digest (its error unchanged);
//   3 the verified release naming a Product and a non-zero Release and at
//     least one key: else cspproductadmission::ErrAdmissionUnavailable; every
//     key 32 bytes: else cspproductadmission::ErrManufacturerRoot.
// The admission holds the verified release and copies of the keys; the key
// list of step 2 is wiped on every way out.
base::Result<cspproductadmission::Admission> producerManufacturerAdmission(
    base::ByteView profile, base::WallTime now, const cspproductrelease::Verified& release);

}  // namespace csplocalpackage
