// The canonical request digest: SHA-256 over one deterministic CBOR record
// that names the operation, its RFC 8785 arguments, the attachment, the grant
// version and the deadline. Two calls with the same digest asked for the same
// thing in the same attachment under the same grants and deadline.
//
// The record is a map of eight pairs with unsigned keys 1 to 8 (label,
// API version, operation, arguments, attachment, grant version, deadline kind,
// deadline milliseconds), so its bytes begin a8 01 78 1a and the 26 label
// bytes; nothing is put in front of them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/hash.h"

namespace cspapplication {

inline constexpr std::string_view kOperationRequestDomain = "QS-CSP-OPERATION-REQUEST-1";
inline constexpr std::string_view kAgentAPIVersion = "quorvel-stack-agent-v1";
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

inline const base::FixedError ErrDigestInput{"canonical operation digest input rejected"};

using AttachmentKey = std::array<std::uint8_t, 32>;

enum DeadlineKind : std::uint64_t {
  kDeadlineAcceptBy = 1,
  kDeadlineExecuteBy = 2,
  kDeadlineControllerWaitUntil = 3,
};

// "accept_by", "execute_by", "controller_wait_until"; empty for any other number.
std::string_view String(DeadlineKind kind);

struct Deadline {
  DeadlineKind Kind = DeadlineKind{0};
  std::uint64_t UnixMS = 0;
  friend bool operator==(const Deadline&, const Deadline&) = default;
};

// The digest of one call. Errors: ErrDigestInput (operation name, zero
// attachment, grant version or deadline out of range); the arguments are
// canonicalised again first and that step's error is returned unchanged.
base::Result<base::crypto::Digest32> CanonicalRequestDigest(std::string_view operation,
                                                            std::string_view canonicalArguments,
                                                            const AttachmentKey& attachmentID,
                                                            std::uint64_t grantVersion,
                                                            Deadline deadline);

// The encoded digest record (what CanonicalRequestDigest hashes), for checks
// of its layout.
base::Result<base::Bytes> digestInputBytes(std::string_view operation,
                                           std::string_view canonicalArguments,
                                           const AttachmentKey& attachmentID,
                                           std::uint64_t grantVersion, Deadline deadline);

// The operation name rule: 1 to 128 bytes, a lower-case ASCII letter followed
// by lower-case letters, digits and "_".
bool validOperationName(std::string_view name);

}  // namespace cspapplication
