// Signed installation requests: the body of a request to the account service
// that is made without a signed-in account. The body is a JSON envelope that
// carries the request's JSON payload and two Ed25519 signatures over the same
// five-item signing input, one by the installation identity and one by the
// endpoint (the companion's identity key for its service grant, the
// controller's key for the anonymous runtime operations):
//
//   {"version":1,"installation_public_key":"…","endpoint_public_key":"…",
//    "payload":"…","installation_signature":"…","endpoint_signature":"…"}
//
// every string unpadded base64url, at most 16384 bytes in all. The signing
// input is the deterministic CBOR array [label, path, installation public
// key, endpoint public key, SHA-256 of the payload]; the two inputs differ
// only in the label.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/accountnative/installation.h"

namespace accountnative {

inline constexpr std::size_t kMaxInstallationPayload = 11000;
inline constexpr std::size_t kMaxInstallationEnvelope = 16384;

// One signed operation: where it is posted and the labels of its two proofs.
struct InstallationOperation {
  std::string_view Word;  // "service-grant", "reserve", "commit", "renew", "release"
  std::string_view Path;  // relative to the account service's native API origin
  std::string_view InstallationLabel;
  std::string_view EndpointLabel;
};

// The operation named `word`, or nullopt for any other word.
std::optional<InstallationOperation> FindInstallationOperation(std::string_view word);

// The signing input of one proof: the CBOR array of five items.
base::Bytes InstallationSigningInput(std::string_view label, std::string_view path,
                                     base::ByteView installationPublicKey,
                                     base::ByteView endpointPublicKey,
                                     base::ByteView payloadSHA256);

// The envelope of `payload` (1 to 11000 bytes: a strict JSON object whose
// members are exactly "version", "operation_id", "iat", "exp" and those of the
// operation, none null) for `operation`, signed by `signer` (its signature is
// checked before use) and by `endpointKey` (64 bytes, seed ‖ public key).
// Every copy of payload, signing inputs and signatures is wiped.
// Errors: ErrInstallationUnavailable, whatever the cause.
base::Result<base::Bytes> EncodeInstallationRequest(const base::Context& ctx,
                                                    std::string_view operation,
                                                    base::ByteView payload,
                                                    InstallationSigner* signer,
                                                    base::ByteView endpointKey);

}  // namespace accountnative
