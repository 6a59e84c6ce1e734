#include "companion/cspapplication/envelope.h"

#include <array>

#include "companion/cspapplication/identifiers.h"
#include "companion/cspwire/cbor.h"

namespace cspapplication {
namespace {

struct wireMessage {
  std::uint64_t Version = 0;
  std::string Profile;
  std::uint64_t Kind = 0;
  std::string RequestID;
  std::uint64_t Method = 0;
  base::NullableBytes Payload;
  std::string ErrorCode;
  std::string ErrorMessage;
  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&wireMessage::Version>(1), Field<&wireMessage::Profile>(2),
                               Field<&wireMessage::Kind>(3), Field<&wireMessage::RequestID>(4),
                               Field<&wireMessage::Method>(5), Field<&wireMessage::Payload>(6),
                               Field<&wireMessage::ErrorCode>(7, cspwire::kOmitEmpty),
                               Field<&wireMessage::ErrorMessage>(8, cspwire::kOmitEmpty));
  }
};

constexpr std::array<ApplicationError, 6> kErrors{{
    {"INVALID_REQUEST", "Request was rejected."},
    {"METHOD_UNAVAILABLE", "Method is unavailable."},
    {"REQUEST_ID_REUSED", "Request identifier was already used."},
    {"BACKPRESSURE", "Channel is busy; retry later."},
    {"RESPONSE_TOO_LARGE", "Response exceeds the inline limit."},
    {"SERVICE_UNAVAILABLE", "Service is temporarily unavailable."},
}};

}  // namespace

std::span<const ApplicationError> ApplicationErrors() { return kErrors; }

std::optional<std::string_view> ApplicationErrorMessage(std::string_view code) {
  for (const ApplicationError& e : kErrors)
    if (e.Code == code) return e.Message;
  return std::nullopt;
}

bool validRequestID(std::string_view id) { return validIdentifier(id, 1, 128); }

base::Error validateMessage(std::uint64_t kind, std::string_view requestID, std::uint64_t method,
                            base::ByteView payload, std::string_view errorCode,
                            std::string_view errorMessage) {
  if ((kind != KindRequest && kind != KindResponse) || method < MethodDiscovery ||
      method > MethodRuntimeLease || !validRequestID(requestID) ||
      payload.size() > kMaxPayloadBytes) {
    return ErrMessageRejected;
  }
  const bool hasError = !errorCode.empty() || !errorMessage.empty();
  if (kind == KindRequest) {
    if (payload.empty() || hasError) return ErrRequestRejected;
    return {};
  }
  if (hasError) {
    std::optional<std::string_view> paired = ApplicationErrorMessage(errorCode);
    if (!payload.empty() || !paired || *paired != errorMessage) return ErrErrorResponseRejected;
    return {};
  }
  if (payload.empty()) return ErrResponseRejected;
  return {};
}

base::Result<base::Bytes> Encode(std::uint64_t kind, std::string_view requestID,
                                 std::uint64_t method, base::ByteView payload,
                                 std::string_view errorCode, std::string_view errorMessage) {
  if (base::Error err = validateMessage(kind, requestID, method, payload, errorCode, errorMessage))
    return base::Fail(err);
  wireMessage wire{
      .Version = 1,
      .Profile = std::string(kEnvelopeProfile),
      .Kind = kind,
      .RequestID = std::string(requestID),
      .Method = method,
      .Payload = payload.empty() ? base::NullableBytes() : base::NullableBytes(payload),
      .ErrorCode = std::string(errorCode),
      .ErrorMessage = std::string(errorMessage),
  };
  return cspwire::Marshal(wire);
}

base::Result<Message> Decode(base::ByteView envelope) {
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes)
    return base::Fail(ErrEnvelopeRejected);
  wireMessage wire;
  if (cspwire::UnmarshalExact(envelope, wire) || wire.Version != 1 ||
      wire.Profile != kEnvelopeProfile) {
    return base::Fail(ErrEnvelopeRejected);
  }
  // An empty payload has one form, null: an empty byte string would be a
  // second encoding of the same message.
  if (!wire.Payload.IsNull() && wire.Payload.empty()) return base::Fail(ErrEnvelopeRejected);
  if (validateMessage(wire.Kind, wire.RequestID, wire.Method, wire.Payload, wire.ErrorCode,
                      wire.ErrorMessage)) {
    return base::Fail(ErrEnvelopeRejected);
  }
  return Message{
      .Kind = wire.Kind,
      .RequestID = std::move(wire.RequestID),
      .Method = wire.Method,
      .Payload = base::ToBytes(wire.Payload.view()),
      .ErrorCode = std::move(wire.ErrorCode),
      .ErrorMessage = std::move(wire.ErrorMessage),
  };
}

}  // namespace cspapplication
