// Adapter: gives the start endpoint ownership of its four operations inside
// the agent call service, as one operation interceptor.
//
// For each call it asks the endpoint whether the call is its own
// ("mobile_companion_start" always; "operation_status", "operation_wait" and
// "operation_cancel" only with a "cstart_" reference); other calls are not
// handled and go on as if the adapter were absent. A claimed call must carry
// an application binding that the binder turns into an attachment handle;
// otherwise it is answered "AUTHENTICATED_ATTACHMENT_REQUIRED" without the
// binder's own text. A start claims the call's admission lease and tells the
// call service whether the start request kept it.
//
// No lock and no mutable state: Intercept runs on each call's task.
//
//   auto adapter = cspstartlink::New(endpoint.get(), authorizer.get());
//   auto chain = linkapi::NewInterceptorChain({*adapter, catalogManager});
#pragma once

#include <memory>

#include "base/error.h"
#include "companion/cspstartapi/supervisor_authorizer.h"
#include "companion/cspstartendpoint/endpoint.h"
#include "companion/linkapi/call.h"

namespace cspstartlink {

using cspstartapi::AttachmentBinder;

inline const base::FixedError ErrConfiguration{"start Link adapter configuration rejected"};

class Adapter final : public linkapi::OperationInterceptor {
 public:
  linkapi::InterceptResult Intercept(const base::Context& ctx, const linkapi::Call& call,
                                     linkapi::SystemTime now,
                                     const linkapi::CallDeadline& deadline) override;

 private:
  friend base::Result<std::shared_ptr<Adapter>> New(cspstartendpoint::Endpoint* endpoint,
                                                    AttachmentBinder* binder);
  Adapter(cspstartendpoint::Endpoint& endpoint, AttachmentBinder* binder)
      : endpoint_(endpoint), binder_(binder) {}

  cspstartendpoint::Endpoint& endpoint_;
  AttachmentBinder* binder_;  // null: every claimed call fails its binding
};

// The adapter over `endpoint` and `binder` (borrowed). ErrConfiguration
// without an endpoint.
base::Result<std::shared_ptr<Adapter>> New(cspstartendpoint::Endpoint* endpoint,
                                           AttachmentBinder* binder);

// A system time in Unix milliseconds (rounded down); the zero time for the
// zero reading.
base::WallTime wallTimeOf(linkapi::SystemTime t);

}  // namespace cspstartlink
