// The link application envelope: the one record that every message inside a
// committed login's secure channel travels in.
//
// On the wire a deterministic CBOR map with unsigned keys: 1 version (always
// 1), 2 profile ("link_application_v1"), 3 kind, 4 request identifier,
// 5 method, 6 payload (a byte string; CBOR null when empty, as in every error
// response), 7 error code and 8 error message (left out when empty). Decode
// accepts only the canonical bytes of a valid message, 1 to 60163 bytes long:
// 60163 is exactly a 128-byte request identifier with a 60000-byte payload.
//
//   auto bytes = cspapplication::Encode(cspapplication::KindRequest, "r1",
//                                       cspapplication::MethodDiscovery,
//                                       base::AsBytes("{}"), "", "");
//   auto message = cspapplication::Decode(*bytes);
//
// Pure functions; the error table is constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace cspapplication {

inline constexpr std::uint64_t KindRequest = 1;
inline constexpr std::uint64_t KindResponse = 2;

inline constexpr std::uint64_t MethodDiscovery = 1;
inline constexpr std::uint64_t MethodCatalog = 2;
inline constexpr std::uint64_t MethodCall = 3;
inline constexpr std::uint64_t MethodMediaPermit = 4;
inline constexpr std::uint64_t MethodMediaSignal = 5;
inline constexpr std::uint64_t MethodRegistrySetup = 6;
inline constexpr std::uint64_t MethodRuntimeLease = 7;

inline constexpr std::string_view kEnvelopeProfile = "link_application_v1";
inline constexpr std::size_t kMaxPayloadBytes = 60000;
inline constexpr std::size_t kMaxEnvelopeBytes = 60163;

inline const base::FixedError ErrEnvelopeRejected{"Link application envelope rejected"};
inline const base::FixedError ErrMessageRejected{"Link application message rejected"};
inline const base::FixedError ErrRequestRejected{"Link application request rejected"};
inline const base::FixedError ErrErrorResponseRejected{"Link application error response rejected"};
inline const base::FixedError ErrResponseRejected{"Link application response rejected"};

// One row of the application error table.
struct ApplicationError {
  std::string_view Code;
  std::string_view Message;
};

// The six wire errors, each code with its one message.
std::span<const ApplicationError> ApplicationErrors();
// The message paired with `code`, or nullopt for a code outside the table.
std::optional<std::string_view> ApplicationErrorMessage(std::string_view code);

// A decoded envelope without version and profile.
struct Message {
  std::uint64_t Kind = 0;
  std::string RequestID;
  std::uint64_t Method = 0;
  base::Bytes Payload;
  std::string ErrorCode;
  std::string ErrorMessage;
  friend bool operator==(const Message&, const Message&) = default;
};

// The request identifier rule: 1 to 128 characters of A-Z a-z 0-9 . _ : -.
bool validRequestID(std::string_view id);

// The per-kind rules, first failure decides: ErrMessageRejected (kind, method,
// identifier, payload over 60000 bytes), ErrRequestRejected (a request with an
// empty payload or an error field), ErrErrorResponseRejected (an error
// response with a payload or not exactly a row of the table),
// ErrResponseRejected (a normal response with an empty payload).
base::Error validateMessage(std::uint64_t kind, std::string_view requestID, std::uint64_t method,
                            base::ByteView payload, std::string_view errorCode,
                            std::string_view errorMessage);

// The envelope bytes; validateMessage's error unchanged.
base::Result<base::Bytes> Encode(std::uint64_t kind, std::string_view requestID,
                                 std::uint64_t method, base::ByteView payload,
                                 std::string_view errorCode, std::string_view errorMessage);

// The message, or ErrEnvelopeRejected whatever the cause.
base::Result<Message> Decode(base::ByteView envelope);

}  // namespace cspapplication
