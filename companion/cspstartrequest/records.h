// Start request records: what an agent asks for, who asks, the canonical
// request with its digest, and the durable record of one start operation.
//
// Every record is a deterministic CBOR map with small integer keys, written
// with cspwire::Marshal and read back with cspwire::UnmarshalExact; every field
// is always written, and a list that was never set is written as null. Times
// are Unix milliseconds.
//
// A request is immutable once built (NewRequest); its digest covers every
// field but the digest itself, so a repeat is only the same request when it
// carries the same times. A record moves only along validTransition, one event
// and one version per move:
//
//   AWAITING_USER -> APPROVED | DENIED | REJECTED | EXPIRED | CANCELLED
//   APPROVED      -> STARTING | CANCELLED | FAILED
//   STARTING      -> CONNECTED | FAILED | OUTCOME_UNKNOWN
//
// The validators answer valid or invalid only; their callers report their own
// error texts. Everything here is plain data and free functions, safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspwire/cbor.h"

namespace cspstartrequest {

inline constexpr std::string_view kRequestDomain = "QS external Companion start request v1";
inline constexpr std::string_view kRecordDomain = "QS external Companion start operation v1";
inline constexpr std::string_view kDeadlineAcceptBy = "accept_by";
// Longest window between issue and expiry.
inline constexpr std::uint64_t kMaxRequestWindowMS = 300000;
inline constexpr std::size_t kMaxEvents = 128;

inline const base::FixedError ErrRequestRejected{"external Companion start request rejected"};
inline const base::FixedError ErrOperationRef{"operation_ref rejected"};

// ---- States --------------------------------------------------------------------------

using State = std::string;

inline constexpr std::string_view kAwaitingUser = "AWAITING_USER";
inline constexpr std::string_view kApproved = "APPROVED";
inline constexpr std::string_view kStarting = "STARTING";
inline constexpr std::string_view kConnected = "CONNECTED";
inline constexpr std::string_view kRejected = "REJECTED";
inline constexpr std::string_view kDenied = "DENIED";
inline constexpr std::string_view kExpired = "EXPIRED";
inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kFailed = "FAILED";
inline constexpr std::string_view kOutcomeUnknown = "OUTCOME_UNKNOWN";

// "CONNECTED" and the failure ends; nothing leads out of them.
bool terminalState(std::string_view s);
// "AWAITING_USER", "APPROVED", "STARTING".
bool openState(std::string_view s);
bool validTransition(std::string_view from, std::string_view to);

// ---- Records -------------------------------------------------------------------------

// The start options, as requested and as approved.
struct Options {
  std::string TargetOS;
  bool ConsoleStart = false;
  bool OCRLayoutDetection = false;
  std::string ArtifactSource;
  std::string ReturnProfile;
  std::string TargetNetwork;
  bool InternetSharing = false;
  std::string AuthorizationMode;
  std::optional<std::vector<std::string>> Capabilities;  // null when never set
  std::uint64_t LifetimeSeconds = 0;
  bool KeepMobileConnected = false;

  friend bool operator==(const Options&, const Options&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&Options::TargetOS>(1), Field<&Options::ConsoleStart>(2),
        Field<&Options::OCRLayoutDetection>(3), Field<&Options::ArtifactSource>(4),
        Field<&Options::ReturnProfile>(5), Field<&Options::TargetNetwork>(6),
        Field<&Options::InternetSharing>(7), Field<&Options::AuthorizationMode>(8),
        Field<&Options::Capabilities>(9), Field<&Options::LifetimeSeconds>(10),
        Field<&Options::KeepMobileConnected>(11));
  }
};

// The requesting agent's attachment, as authenticated at request time.
struct Requester {
  base::NullableBytes AttachmentID;  // 32 bytes; the owner of the operation
  std::uint32_t PublicID = 0;
  std::string DisplayName;
  base::NullableBytes Fingerprint;  // 32 bytes
  std::string Profile;

  friend bool operator==(const Requester&, const Requester&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&Requester::AttachmentID>(1), Field<&Requester::PublicID>(2),
                               Field<&Requester::DisplayName>(3), Field<&Requester::Fingerprint>(4),
                               Field<&Requester::Profile>(5));
  }
};

struct Request {
  std::string Domain;
  cspstartrequest::Requester Requester;
  base::NullableBytes IdempotencyKey;          // 32 bytes, the agent's
  base::NullableBytes CanonicalRequestDigest;  // 32 bytes, requestDigest
  std::uint64_t GrantVersion = 0;
  base::NullableBytes ConsentRecordHash;  // 32 bytes
  Options Requested;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  std::string DeadlineSemantics;

  friend bool operator==(const Request&, const Request&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&Request::Domain>(1), Field<&Request::Requester>(2),
        Field<&Request::IdempotencyKey>(3), Field<&Request::CanonicalRequestDigest>(4),
        Field<&Request::GrantVersion>(5), Field<&Request::ConsentRecordHash>(6),
        Field<&Request::Requested>(7), Field<&Request::IssuedAtMS>(8),
        Field<&Request::ExpiresAtMS>(9), Field<&Request::DeadlineSemantics>(10));
  }
};

struct Event {
  std::uint64_t Sequence = 0;
  cspstartrequest::State State;
  std::uint64_t TimestampMS = 0;
  std::string Code;

  friend bool operator==(const Event&, const Event&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&Event::Sequence>(1), Field<&Event::State>(2),
                               Field<&Event::TimestampMS>(3), Field<&Event::Code>(4));
  }
};

// The durable state of one start operation.
struct Record {
  std::string Domain;
  base::NullableBytes OperationID;  // 16 bytes
  cspstartrequest::Request Request;
  Options Effective;  // all zero until approved
  bool HasEffective = false;
  cspstartrequest::State State;
  std::string FailureCode;
  std::uint64_t Version = 0;
  std::vector<Event> Events;
  std::uint64_t UpdatedAtMS = 0;

  friend bool operator==(const Record&, const Record&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&Record::Domain>(1), Field<&Record::OperationID>(2),
                               Field<&Record::Request>(3), Field<&Record::Effective>(4),
                               Field<&Record::HasEffective>(5), Field<&Record::State>(6),
                               Field<&Record::FailureCode>(7), Field<&Record::Version>(8),
                               Field<&Record::Events>(9), Field<&Record::UpdatedAtMS>(10));
  }
};

struct SubmitResult {
  cspstartrequest::Record Record;
  bool Duplicate = false;
};

// ---- Operation identifiers -----------------------------------------------------------

// The 16-byte identifier of one start operation; its text form (String) is the
// operation reference "op_" + 22 characters of unpadded base64url.
class OperationID {
 public:
  OperationID() = default;
  explicit OperationID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  // The identifier in `b`, when it is exactly 16 bytes.
  static std::optional<OperationID> FromBytes(base::ByteView b);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }
  std::string String() const;

  friend auto operator<=>(const OperationID&, const OperationID&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The identifier of a reference made by String. Error: ErrOperationRef.
base::Result<OperationID> ParseOperationRef(std::string_view text);

// 16 bytes from `random`.
OperationID randomOperationID(base::Random& random);

// ---- Building and checking -----------------------------------------------------------

// A copy of `o` with its capabilities in ascending bytewise order.
Options CanonicalOptions(const Options& o);

// The request of `requester` under `idempotencyKey`, with its digest. Errors:
// ErrRequestRejected (unset times or times outside 1 to 2^63-1 ms, an expiry
// not after the issue, or a request that fails validateRequest at its issue
// time); the CBOR encoder's, unchanged (a text that is not UTF-8).
base::Result<Request> NewRequest(const Requester& requester, base::ByteView idempotencyKey,
                                 std::uint64_t grantVersion, base::ByteView consentRecordHash,
                                 const Options& requested, base::WallTime issuedAt,
                                 base::WallTime expiresAt);

// SHA-256 of the deterministic encoding of the canonical request (the request
// without its digest, keys renumbered). Error: the encoder's.
base::Result<std::array<std::uint8_t, 32>> requestDigest(const Request& r);
// The canonical request's encoding itself (the digest's input).
base::Result<base::Bytes> canonicalRequestEncoding(const Request& r);

bool validateOptions(const Options& o);
bool validateRequester(const Requester& r);
bool validateRequestStructure(const Request& r);
// The structure, and an expiry not before `at` (which must be set).
bool validateRequest(const Request& r, base::WallTime at);
bool validateRecord(const Record& r);

// A deep copy (the members are values, so a plain copy is deep).
Record cloneRecord(const Record& r);

// Pattern "^[A-Z][A-Z0-9_]{0,63}$" of transition codes.
bool validCode(std::string_view code);

}  // namespace cspstartrequest
