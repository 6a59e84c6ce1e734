// Signing, verifying and copying connection information.
//
// The body travels with its signature as an Envelope {1 body, 2 signature}.
// The signature is pure Ed25519 by the companion's identity key over the label
// "QS phone-free Link connection information v1", one zero byte and the body
// bytes exactly as they travel. The copy text is "QS-LINK-JOIN-1:" followed by
// the encoded envelope in unpadded base64url, one line, no white space; it is
// read strictly and never trimmed or repaired.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/connection_body.h"
#include "companion/cspwire/envelope.h"

namespace cspconnectioninfo {

// Ends with one zero byte, which belongs to the label (45 bytes).
inline constexpr std::string_view kConnectionSignatureLabel{
    "QS phone-free Link connection information v1\0", 45};
inline constexpr std::string_view kCopyPrefix = "QS-LINK-JOIN-1:";
inline constexpr std::size_t kMaxConnectionEnvelopeBytes = 24576;
inline constexpr std::size_t kMaxCopyPayloadChars = 32768;  // base64url of 24576 bytes

inline const base::FixedError ErrConnectionSigningKey{"connection signing key rejected"};
inline const base::FixedError ErrConnectionEnvelope{"phone-free connection envelope rejected"};
inline const base::FixedError ErrConnectionSignature{"phone-free connection signature rejected"};
inline const base::FixedError ErrConnectionEnvelopeSize{
    "phone-free connection envelope size rejected"};
inline const base::FixedError ErrCopyPrefix{"phone-free connection copy prefix rejected"};
inline const base::FixedError ErrCopyAlphabet{"phone-free connection copy alphabet rejected"};
inline const base::FixedError ErrCopyEncoding{"phone-free connection copy encoding rejected"};

// The connection envelope: Body is the body's exact encoding, Signature 64 bytes.
using Envelope = cspwire::Envelope;

// Signs `body` with the companion's 64-byte private key (seed ‖ public key).
// Errors: ValidateStructure's; ErrConnectionSigningKey unless the key is
// consistent (its seed derives its public half) and its public half is
// Companion.IdentityKey; the encoder's error.
base::Result<Envelope> Sign(base::ByteView privateKey, const Body& body);

// The Body of `bodyBytes` when `signature` is its companion's signature over
// exactly those bytes. Proves integrity and the signer only; whether that
// identity and the referenced trust are acceptable is the caller's decision.
// Errors: ErrConnectionEnvelope (body not 1 to 23552 bytes or signature not 64
// bytes), the exact decoder's error, ValidateStructure's,
// ErrConnectionSignature.
base::Result<Body> Verify(base::ByteView bodyBytes, base::ByteView signature);

// The copy text of a document that verifies. Errors: Verify's,
// ErrConnectionEnvelopeSize.
base::Result<std::string> EncodeCopy(base::ByteView bodyBytes, base::ByteView signature);

struct DecodedCopy {
  Envelope envelope;
  Body body;
};

// Prints the same fixed, redacted description as the body.
void PrintTo(const DecodedCopy& copy, std::ostream* os);

// Reads a copy text. Errors, in the order checked: ErrCopyPrefix (missing
// prefix, or a payload not 1 to 32768 characters), ErrCopyAlphabet (anything
// outside A-Z a-z 0-9 - _, including "=", white space and line breaks),
// ErrCopyEncoding (not strict unpadded base64url of 1 to 24576 bytes), the
// exact decoder's error for the envelope, Verify's.
base::Result<DecodedCopy> DecodeCopy(std::string_view text);

}  // namespace cspconnectioninfo
