// The registration handshake of a post-join waiting endpoint, on one fresh
// carrier.
//
// In order, on one connection:
//   1. companion → relay  the post-join prelude:
//                           "QS-RELAY/2 post-join endpoint <route>\n"
//                           (route: unpadded base64url of 32 bytes),
//                           the registration's length (unsigned 32-bit
//                           big-endian, 1..20480), the registration: the
//                           deterministic CBOR PostJoinRelayRegistration
//                           {1 Domain, 2 Version, 3 RequesterRole,
//                           4 RouteRole, 5 Proof, 6 Ticket,
//                           7 CapabilitySHA256, 8 RetryReleaseSHA256};
//   2. relay → companion  "CHALLENGE <43 base64url characters>\n";
//   3. companion → relay  the 64-byte Ed25519 signature of the 105 bytes
//                           kPostJoinPossessionLabel ‖ SHA-256(prelude) ‖
//                           challenge;
//   4. relay → companion  "WAITING\n" when the opening admits no local
//                           product, else "WAITING <release> <signature>\n"
//                           (at most 12424 bytes): the bound product
//                           acknowledgement with "WAITING " for "OK ";
//   5. relay → companion  the waiting observation: a 4-byte big-endian
//                           length N, 1 <= N <= 1024, then N bytes.
// Later, once the agent has arrived, the relay sends its "OK" line and the
// connection carries the relay stream (waiting_endpoint.h).
//
// The completion identity SHA-256(kPostJoinCompletionLabel ‖ prelude digest ‖
// challenge ‖ SHA-256(ticket)) ties the relay's answers to this prelude,
// this challenge and this ticket.
//
// Every failure is ErrChannelUnavailable; one-time values are wiped on every
// path. Lines are read a byte at a time under their bounds, so the relay can
// make the handshake read at most 128 + 12424 + 4 + 1024 bytes before the
// stream begins.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/hash.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/possession.h"
#include "companion/csprelay/post_join_material.h"

namespace csprelay {

// Both labels end with one zero byte, which belongs to the label.
inline constexpr std::string_view kPostJoinPossessionLabel{
    "QS post-Join Relay channel possession v1\0", 41};
inline constexpr std::string_view kPostJoinCompletionLabel{
    "QS post-Join Relay possession completion v1\0", 44};
inline constexpr std::string_view kWaitingLine = "WAITING\n";

inline constexpr std::size_t kMaxBoundWaitingLine = 12424;
inline constexpr std::size_t kMaxWaitingObservation = 1024;
inline constexpr std::size_t kPostJoinReaderSize = 1536;

// The prelude of `material`. Refuses unless the requester role is
// "endpoint", the route role a route role, route and capability not all
// zero, the release all zero, the proof 1..11456 and the ticket 1..4288
// bytes, and the registration encodes (1..20480 bytes). The registration
// encoding is wiped once copied into the prelude.
base::Result<Prelude> encodePostJoinPrelude(const PostJoinRegistrationMaterial& material);

// The 105-byte possession input kPostJoinPossessionLabel ‖ prelude digest ‖
// challenge; the caller wipes it.
base::Bytes postJoinPossessionInput(base::ByteView preludeDigest, base::ByteView challenge);

struct PostJoinHandshake {
  // Every later byte of the connection must be read through it: it may
  // already hold bytes the relay sent after the observation.
  std::unique_ptr<cspcarrier::BufferedReader> reader;
  base::Bytes observation;  // 1..1024 bytes as received
  base::crypto::Digest32 completion{};
  ~PostJoinHandshake() {
    base::Wipe(observation);
    base::Wipe(base::MutableByteView(completion));
  }
  PostJoinHandshake() = default;
  PostJoinHandshake(PostJoinHandshake&&) = default;
  PostJoinHandshake& operator=(PostJoinHandshake&&) = default;
};

// Runs steps 1 to 5 on `connection`. `admission` is the opening's product
// admission, or null when it admits no local product. The connection's
// deadline is now + 10 s, or the context's deadline when earlier, during the
// exchange and none after success. The caller closes the connection on
// failure.
base::Result<PostJoinHandshake> performPostJoinEndpointHandshakeWithProductAdmission(
    const base::Context& ctx, cspcarrier::Conn* connection,
    const std::shared_ptr<PossessionCapability>& capability, base::ByteView prelude,
    const ValidityCheck& valid, const PostJoinRegistrationMaterial& material,
    const base::crypto::Digest32& preludeDigest, const cspproductadmission::Admission* admission);

// A bound "WAITING <release> <signature>\n" line: checked as the "OK " form
// of the same line, from "qs-relay", signed by `registryKey` over
// `completion`. ErrChannelUnavailable or the admission's rejection.
base::Error verifyWaitingAcknowledgement(std::string_view line,
                                         const cspproductadmission::Admission& admission,
                                         const base::crypto::Digest32& completion,
                                         base::ByteView registryKey);

// The waiting observation frame: a 4-byte big-endian length N, 1..1024, then
// N bytes, read with readFullChecked. ErrChannelUnavailable otherwise (what
// was read is wiped).
base::Result<base::Bytes> readWaitingObservation(base::Reader* reader, const ValidityCheck& valid);

// Fills all of `buffer` from `reader`, running `valid` before every read;
// refuses impossible counts, reads without progress and any error.
base::Error readFullChecked(base::Reader* reader, base::MutableByteView buffer,
                            const ValidityCheck& valid);

}  // namespace csprelay
