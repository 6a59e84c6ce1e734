// The registration handshake of relay protocol 2 on one fresh carrier.
//
// In order, on one connection:
//   1. companion → relay  the prelude: "QS-RELAY/2 frame <role> <route>\n"
//                         (route: unpadded base64url of 32 bytes), then the
//                         proof and the ticket, each after its length as an
//                         unsigned 32-bit big-endian integer;
//   2. relay → companion  "CHALLENGE <43 base64url characters>\n" (54 bytes);
//   3. companion → relay  the raw 64-byte Ed25519 signature of
//                         kPossessionLabel ‖ SHA-256(prelude) ‖ challenge;
//   4. relay → companion  "OK\n" when the opening admits no local product,
//                         else one line (at most 12416 bytes) with a product
//                         acknowledgement bound to the completion identity;
//   5. frames of the relay stream, read through the same buffered reader.
//
// The completion identity SHA-256(kCompletionLabel ‖ prelude digest ‖
// challenge ‖ SHA-256(ticket)) ties the relay's answer to this prelude, this
// challenge and this ticket.
//
// Every failure is ErrChannelUnavailable; the relay's own error lines are not
// interpreted. One-time values (challenge, possession input, signature,
// completion line, digest copies) are wiped on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/hash.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/csprelay/possession.h"

namespace csprelay {

// Both labels end with one zero byte, which belongs to the label.
inline constexpr std::string_view kPossessionLabel{"QS Relay channel possession v2\0", 31};
inline constexpr std::string_view kCompletionLabel{"QS Relay possession completion v2\0", 34};
inline constexpr std::string_view kRelayProduct = "qs-relay";

inline constexpr std::size_t kMaxProof = 4096;
inline constexpr std::size_t kMaxTicket = 3072;
inline constexpr std::size_t kMaxPrelude = 7248;
inline constexpr std::size_t kChallengeLineMax = 128;
inline constexpr std::size_t kMaxBoundAcknowledgementLine = 12416;
// The largest stream frame (2 MiB) with its 4-byte length.
inline constexpr std::size_t kCarrierReaderSize = 2097156;
inline constexpr base::Duration kHandshakeBudget = std::chrono::seconds(10);

// Fails once the opening attempt is no longer valid; called before every
// byte read and every write.
using ValidityCheck = std::function<base::Error()>;

// The verified inputs of one registration. Owned by the attempt; clear() on
// every exit.
struct RegistrationMaterial {
  std::string role;                // "endpoint" or "controller"
  base::Bytes route;               // 32 bytes, not all zero
  base::Bytes registryKey;         // 32 bytes: verifies a bound acknowledgement
  base::Bytes proof;               // 1..4096 bytes, sent unchanged
  base::Bytes ticket;              // 1..3072 bytes, sent unchanged
  cspidentity::Binding requester;  // verifies the possession signature
  cspconnectioninfo::FixedServiceEndpoint endpoint;
  std::uint64_t expiresAtMS = 0;

  // Wipes proof and ticket, then empties every field.
  void clear();
  ~RegistrationMaterial() { clear(); }
};

struct Prelude {
  base::Bytes bytes;
  base::crypto::Digest32 digest{};  // SHA-256 of bytes; all zero on failure
  ~Prelude() { base::Wipe(bytes); }
};

// Appends n as an unsigned 32-bit big-endian length.
void appendLength32(base::Bytes& out, std::size_t n);

// Wipes a fixed-size value (a digest, a challenge, a signature) when it goes
// out of scope.
template <typename T>
struct WipeOnExit {
  T& value;
  ~WipeOnExit() { base::Wipe(base::MutableByteView(value.data(), value.size())); }
};

// The prelude of `material`. Fails unless the role is exactly "endpoint" or
// "controller", the route 32 bytes and not all zero, the proof 1..4096 and
// the ticket 1..3072 bytes.
base::Result<Prelude> encodePrelude(const RegistrationMaterial& material);

// One line including its LF, read a byte at a time with `valid` checked
// before every byte; at most `maximum` bytes (the LF counts). The bytes read
// are wiped on failure.
base::Result<base::Bytes> readBoundedLine(cspcarrier::BufferedReader* reader, std::size_t maximum,
                                          const ValidityCheck& valid);

// The 32-byte challenge of an exact "CHALLENGE " line (54 bytes, strict
// unpadded base64url, not all zero).
base::Result<base::crypto::Digest32> readChallenge(cspcarrier::BufferedReader* reader,
                                                   const ValidityCheck& valid);

// SHA-256(label ‖ first ‖ second ‖ SHA-256(ticket)); the message is wiped.
base::crypto::Digest32 relayCompletionIdentity(std::string_view label, base::ByteView ticket,
                                               base::ByteView first, base::ByteView second);

// All of `data`, with `valid` checked before every write call; refuses
// impossible counts and writes that make no progress.
base::Error writeFull(base::Writer& writer, base::ByteView data, const ValidityCheck& valid);

// Step 3: the capability's 64-byte signature of `input`, verified against
// `identityKey` (the ticket's requester, 32 bytes) before anything is sent,
// then written. `input` and the signature are wiped on every path.
base::Error sendPossession(const base::Context& ctx, cspcarrier::Conn& connection,
                           PossessionCapability& capability, base::Bytes& input,
                           base::ByteView identityKey, const ValidityCheck& valid);

// Runs steps 1 to 4 on `connection` and returns the buffered reader (2,097,156
// bytes) through which every later byte must be read; it may already hold
// bytes the relay sent after its completion line. `admission` is the
// opening's product admission, or null when it admits no local product. The
// connection's deadline is now + 10 s or the context's deadline when earlier
// during the exchange, and none after success. The caller closes the
// connection on failure.
base::Result<std::unique_ptr<cspcarrier::BufferedReader>>
performRegistrationHandshakeWithProductAdmission(
    const base::Context& ctx, cspcarrier::Conn* connection,
    const std::shared_ptr<PossessionCapability>& capability, base::ByteView prelude,
    const ValidityCheck& valid, const RegistrationMaterial& material,
    const base::crypto::Digest32& preludeDigest, const cspproductadmission::Admission* admission);

}  // namespace csprelay
