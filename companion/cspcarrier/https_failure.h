// Why an HTTPS registry exchange failed, for diagnostics. The failure is
// always ErrTransportUnavailable to callers (same text, recognised by
// identity); the stage word says where it happened and is found by walking
// the error's chain of single causes.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cspcarrier {

inline constexpr std::string_view kStageRoundTripCancelled = "response_http_roundtrip_cancelled";
inline constexpr std::string_view kStageRoundTripDeadline = "response_http_roundtrip_deadline";
inline constexpr std::string_view kStageRoundTripTLS = "response_http_roundtrip_tls";
inline constexpr std::string_view kStageRoundTripIO = "response_http_roundtrip_io";
inline constexpr std::string_view kStageRoundTrip = "response_http_roundtrip";
inline constexpr std::string_view kStageStatus = "response_http_status";
inline constexpr std::string_view kStageLength = "response_http_length";
inline constexpr std::string_view kStageType = "response_http_type";
inline constexpr std::string_view kStageEncoding = "response_http_encoding";
inline constexpr std::string_view kStageBodyIO = "response_http_body_io";

inline constexpr std::array<std::string_view, 10> kRegistryHTTPStages = {kStageRoundTripCancelled,
                                                                         kStageRoundTripDeadline,
                                                                         kStageRoundTripTLS,
                                                                         kStageRoundTripIO,
                                                                         kStageRoundTrip,
                                                                         kStageStatus,
                                                                         kStageLength,
                                                                         kStageType,
                                                                         kStageEncoding,
                                                                         kStageBodyIO};

// The detail of one HTTP-level failure: its text is ErrTransportUnavailable's.
class registryHTTPFailure : public base::ErrorDetail {
 public:
  explicit registryHTTPFailure(std::string stage) : stage_(std::move(stage)) {}
  const std::string& stage() const { return stage_; }
  std::string Message() const override;

 private:
  std::string stage_;
};

// A failure with `stage`: base::Is(it, ErrTransportUnavailable) holds.
base::Error RegistryHTTPFailure(std::string_view stage);

// The failure of a POST from its error, first match wins: ctx cancelled;
// ctx's deadline, `headerTimeout` (the wait for the response head ran out)
// or an i/o timeout; a certificate verification failure; a network error,
// an end of stream (expected or premature) or a closed connection;
// otherwise "response_http_roundtrip".
base::Error registryHTTPRoundTripFailure(const base::Context& ctx, const base::Error& err,
                                         bool headerTimeout);

// The stage of the first registryHTTPFailure among `err` and its single
// causes, looking at 8 errors at most; "" when there is none, or its stage
// is not one of the ten.
std::string RegistryHTTPFailureStage(const base::Error& err);

}  // namespace cspcarrier
