// Call payloads: discovery and catalog requests, and the call request with
// its deadline and idempotency rules, bound to the channel's binding snapshot
// as an InternalCall.
//
// BindCallRequest is the one way a call payload becomes an InternalCall:
//   1. no dispatcher or a zero `now`, or a snapshot that fails
//      validateBindingSnapshot: ErrCallBindingInvalid;
//   2. ParseCallRequest: ErrCallRequestInvalid joined with the cause;
//   3. the dispatcher's Operation, unknown or not granted:
//      ErrCallOperationUnavailable alone (before the arguments, which only a
//      known operation's contract can judge);
//   4. the dispatcher's ValidateArguments: ErrCallArgumentsInvalid joined;
//   5. ValidateCall: ErrCallPolicyInvalid joined;
//   6. CanonicalRequestDigest: ErrCallBindingInvalid joined.
// A joined error matches the sentinel and the cause (base::Is) and its text is
// the sentinel's, a line feed and the cause's.
//
// The controller's payload is read with IntegerRule::kExactIntegers: an
// integer literal that no double holds exactly is refused with ErrIJSONNumber
// (inside "call request rejected") instead of reaching the service as a
// different number once canonicalised.
//
// Pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/wall_time.h"
#include "companion/cspapplication/digest.h"
#include "companion/cspwire/json.h"

namespace cspapplication {

inline const base::FixedError ErrDiscoveryRequest{"discovery request rejected"};
inline const base::FixedError ErrCatalogRequest{"catalog request rejected"};
inline const base::FixedError ErrCatalogID{"catalog identifier rejected"};
inline const base::FixedError ErrCallRequestRejected{"call request rejected"};
inline const base::FixedError ErrCallArgumentsRejected{"call arguments rejected"};
inline const base::FixedError ErrCallDeadlineRejected{"call deadline rejected"};
inline const base::FixedError ErrCallValidationContext{"call validation context rejected"};
inline const base::FixedError ErrIdempotencyKeyRequired{"mutating call requires idempotency key"};
inline const base::FixedError ErrExplicitDeadlineRequired{"operation requires explicit deadline"};
inline const base::FixedError ErrDeadlineKindMismatch{"deadline kind does not match operation"};
inline const base::FixedError ErrDeadlineBeyondWindow{
    "deadline exceeds five-minute admission window"};
inline const base::FixedError ErrDeadlineNotCurrent{"deadline is no longer current"};
inline const base::FixedError ErrBindingSnapshot{"Link application binding snapshot rejected"};

// Sentinels of call binding.
inline const base::FixedError ErrCallRequestInvalid{"call request invalid"};
inline const base::FixedError ErrCallArgumentsInvalid{"call arguments invalid"};
inline const base::FixedError ErrCallOperationUnavailable{"call operation unavailable"};
inline const base::FixedError ErrCallPolicyInvalid{"call policy invalid"};
inline const base::FixedError ErrCallBindingInvalid{"call binding invalid"};

inline constexpr std::string_view kStartOperation = "mobile_companion_start";

struct WireDeadline {
  std::string Kind;
  std::uint64_t UnixMS = 0;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&WireDeadline::Kind>("kind"),
                                cspwire::JSONMember<&WireDeadline::UnixMS>("unix_ms"));
  }
  friend bool operator==(const WireDeadline&, const WireDeadline&) = default;
};

struct CallRequest {
  std::string RequestID;
  std::string Operation;
  cspwire::JSONRaw Arguments;  // as received
  std::optional<WireDeadline> Deadline;
  std::string IdempotencyKey;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&CallRequest::RequestID>("request_id"),
                                JSONMember<&CallRequest::Operation>("operation"),
                                JSONMember<&CallRequest::Arguments>("arguments"),
                                JSONMember<&CallRequest::Deadline>("deadline"),
                                JSONMember<&CallRequest::IdempotencyKey>("idempotency_key"));
  }
  friend bool operator==(const CallRequest&, const CallRequest&) = default;
};

struct CatalogRequest {
  std::string CatalogID;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&CatalogRequest::CatalogID>("catalog_id"));
  }
};

struct OperationPolicy {
  std::string Effect;  // from the agent operation catalog
  bool Granted = false;
};

// The channel's binding as resolved by the supervisor.
struct BindingSnapshot {
  AttachmentKey AttachmentID{};
  std::uint64_t GrantVersion = 0;
  std::array<std::uint8_t, 32> ConsentRecordHash{};
  std::array<std::uint8_t, 32> EffectiveGrantHash{};
  std::array<std::uint8_t, 16> BootGeneration{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  base::WallTime AuthorizationExpiry;  // zero: no expiry
};

// ErrBindingSnapshot when `now` is zero, any identifier or hash is all zero,
// the grant version is outside 1 to 2^53 - 1, the channel generation is 0, or
// a set expiry is not after `now`.
base::Error validateBindingSnapshot(base::WallTime now, const BindingSnapshot& snapshot);

struct InternalCall {
  CallRequest Request;
  std::string CanonicalArguments;
  AttachmentKey AttachmentID{};
  std::uint64_t GrantVersion = 0;
  std::array<std::uint8_t, 32> ConsentRecordHash{};
  std::array<std::uint8_t, 32> EffectiveGrantHash{};
  std::array<std::uint8_t, 16> BootGeneration{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  base::crypto::Digest32 CanonicalRequestDigest{};
  cspapplication::Deadline Deadline;
  bool ExplicitDeadline = false;
  bool Mutating = false;
  bool ExpiredStartRetryOnly = false;
};

// How the application layer reaches the operation API.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual base::Result<base::Bytes> Call(const base::Context& ctx, const InternalCall& call) = 0;
  virtual base::Result<base::Bytes> Catalog(const base::Context& ctx,
                                            std::string_view catalogID) = 0;
  virtual base::Result<base::Bytes> Discovery(const base::Context& ctx) = 0;
  // The operation's policy, or nullopt for an unknown operation.
  virtual std::optional<OperationPolicy> Operation(std::string_view name) = 0;
  // No error, or the operation contract's refusal of the arguments.
  virtual base::Error ValidateArguments(std::string_view name,
                                        std::string_view canonicalArguments) = 0;
};

// ErrDiscoveryRequest unless the payload is an empty object.
base::Error ParseDiscoveryRequest(base::ByteView payload);

// The catalog identifier, or ErrCatalogRequest.
base::Result<std::string> ParseCatalogRequest(base::ByteView payload);

// ErrCatalogID unless 1 to 64 characters of the identifier alphabet.
base::Error ValidateCatalogID(std::string_view id);

struct ParsedCall {
  CallRequest Request;
  std::string CanonicalArguments;
};

// The request as received and its canonical arguments. Errors:
// ErrCallRequestRejected (decoding, identifier, operation name or idempotency
// key; it also matches the reader's cause), ErrCallArgumentsRejected,
// ErrCallDeadlineRejected.
base::Result<ParsedCall> ParseCallRequest(base::ByteView payload);

struct ValidatedCall {
  CallRequest Request;
  std::string CanonicalArguments;
  cspapplication::Deadline Deadline;
  bool ExplicitDeadline = false;
  bool Mutating = false;
  bool ExpiredStartRetryOnly = false;
};

// The deadline and idempotency rules for an operation of `effect` at `now`.
base::Result<ValidatedCall> ValidateCall(std::string_view canonicalArguments,
                                         std::string_view effect, base::WallTime now,
                                         const CallRequest& request);

base::Result<InternalCall> BindCallRequest(base::ByteView payload, Dispatcher* dispatcher,
                                           base::WallTime now, const BindingSnapshot& snapshot);

}  // namespace cspapplication
