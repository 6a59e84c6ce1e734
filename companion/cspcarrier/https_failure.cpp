#include "companion/cspcarrier/https_failure.h"

#include <algorithm>

#include "base/io.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/internal/platform/system_error.h"

namespace cspcarrier {

std::string registryHTTPFailure::Message() const {
  return std::string(ErrTransportUnavailable.OwnText());
}

base::Error RegistryHTTPFailure(std::string_view stage) {
  return base::Error::Typed(std::make_shared<registryHTTPFailure>(std::string(stage)),
                            ErrTransportUnavailable);
}

base::Error registryHTTPRoundTripFailure(const base::Context& ctx, const base::Error& err,
                                         bool headerTimeout) {
  if (ctx.Done() && base::Is(ctx.Err(), base::ErrCanceled))
    return RegistryHTTPFailure(kStageRoundTripCancelled);
  if (ctx.Done() || headerTimeout || base::Is(err, ErrIOTimeout))
    return RegistryHTTPFailure(kStageRoundTripDeadline);
  if (base::Is(err, ErrTLSCertificate)) return RegistryHTTPFailure(kStageRoundTripTLS);
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF) ||
      base::Is(err, ErrConnClosed) || base::As<platform::SystemError>(err) != nullptr)
    return RegistryHTTPFailure(kStageRoundTripIO);
  return RegistryHTTPFailure(kStageRoundTrip);
}

std::string RegistryHTTPFailureStage(const base::Error& err) {
  base::Error cur = err;
  for (int i = 0; i < 8 && cur; ++i, cur = cur.Cause()) {
    const auto* failure = dynamic_cast<const registryHTTPFailure*>(cur.OwnDetail());
    if (failure == nullptr) continue;
    bool known = std::find(kRegistryHTTPStages.begin(), kRegistryHTTPStages.end(),
                           failure->stage()) != kRegistryHTTPStages.end();
    return known ? failure->stage() : "";
  }
  return "";
}

}  // namespace cspcarrier
