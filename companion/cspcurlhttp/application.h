// What the pinned-curl HTTPS front is built with besides its runtime manager:
// the local consent it asks before a descriptor is redeemed, and the
// application it installs for each redeemed attachment.
//
// An Application answers the agent operation API for one attachment. The
// front also uses it as the application protocol's dispatcher; when it also
// implements cspapplication::CallPreparer or
// cspapplication::ResponseDeliveryPreparer, the front finds those optional
// roles by dynamic_cast and uses them for calls.
//
// Usage sketch (the product curl host wires these):
//
//   cspcurlhttp::LocalConsent consent = [&](const base::Context& ctx,
//                                           const cspcurlhttp::PendingConsent& p)
//       -> base::Result<cspcurlhttp::ConsentDecision> { ...ask the person... };
//   cspcurlhttp::ApplicationFactory factory =
//       [&](const base::Context& ctx, const cspcurlruntime::ApplicationAuthorization& a)
//       -> base::Result<std::shared_ptr<cspcurlhttp::Application>> { ... };
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspapplication/call.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspcurlhttp {

// One attachment's operation API. Close ends it; calls after Close fail.
class Application : public cspapplication::Dispatcher {
 public:
  virtual base::Error Close() = 0;
};

// Builds the application of a redeemed, authorised attachment.
using ApplicationFactory = std::function<base::Result<std::shared_ptr<Application>>(
    const base::Context& ctx, const cspcurlruntime::ApplicationAuthorization& authorization)>;

// What the local person is shown before a redemption is admitted.
struct PendingConsent {
  cspcurl::AttachmentID AttachmentID{};            // from the redemption
  std::vector<std::string> RequestedCapabilities;  // a fresh copy of the descriptor's list
  std::string Route;                               // the descriptor's
  std::string Audience;                            // the descriptor's
  base::WallTime ExpiresAt;                        // the descriptor's absolute expiry, UTC
};

// The consent as granted (passed on unchanged) and whether the person
// approved. A declined request is Approved == false with no error.
struct ConsentDecision {
  cspsupervisor::ConsentRequest Consent;
  bool Approved = false;
};

// Asks the local person; may block for minutes. The context ends when the
// request or the server ends.
using LocalConsent = std::function<base::Result<ConsentDecision>(const base::Context& ctx,
                                                                 const PendingConsent& pending)>;

}  // namespace cspcurlhttp
