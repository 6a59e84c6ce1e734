#include "companion/cspregistryv2/registry_execution_stage.h"

#include <array>

#include "companion/cspcarrier/https_failure.h"

namespace cspregistryv2 {
namespace {

constexpr std::array<std::string_view, 14> kExchangeStages = {
    "dial",
    "request",
    "prewrite",
    "response",
    "response_http_type",
    "response_http_length",
    "response_http_status",
    "response_http_body_io",
    "response_http_encoding",
    "response_http_roundtrip",
    "response_http_roundtrip_io",
    "response_http_roundtrip_tls",
    "response_http_roundtrip_deadline",
    "response_http_roundtrip_cancelled",
};

std::string stageFor(std::string_view step, const base::Error& cause) {
  if (step == kStepDial) return "dial";
  if (step == kStepPrewrite || step == kStepNonce) return "prewrite";
  if (step == kStepWrite) return "request";
  if (step == kStepLength || step == kStepBlock || step == kStepEOF) {
    std::string carrier = carrierFailureStage(cause);
    return carrier.empty() ? std::string("response") : carrier;
  }
  if (step == kStepLengthCheck || step == kStepBlockCheck || step == kStepEOFCheck ||
      step == kStepDecodedCheck)
    return "response";
  return "";
}

}  // namespace

bool validExchangeStage(std::string_view stage) {
  for (std::string_view s : kExchangeStages)
    if (s == stage) return true;
  return false;
}

base::Error safeRegistryExecutionFailureCause(std::string_view step, const base::Error& cause) {
  return base::Error::Typed(std::make_shared<registryExecutionFailure>(stageFor(step, cause), ""));
}

std::string RegistryExecutionFailureStage(const base::Error& err) {
  const auto* failure = base::As<registryExecutionFailure>(err);
  if (!failure || !validExchangeStage(failure->stage())) return "";
  return failure->stage();
}

std::string carrierFailureStage(const base::Error& cause) {
  // The HTTPS carrier marks its failures with a typed stage; plain TCP
  // failures carry none.
  return cspcarrier::RegistryHTTPFailureStage(cause);
}

}  // namespace cspregistryv2
