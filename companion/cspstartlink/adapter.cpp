#include "companion/cspstartlink/adapter.h"

#include <atomic>

#include "base/ct.h"
#include "companion/linkapi/service.h"

namespace cspstartlink {

namespace {

constexpr std::string_view kBindingMessage =
    "Companion start requires a current authenticated attachment.";

linkapi::Result bindingFailure() {
  linkapi::Result r;
  r.State = "failed";
  r.Effect = std::string(cspstartendpoint::kEffectNotExecuted);
  linkapi::APIError e;
  e.Code = "AUTHENTICATED_ATTACHMENT_REQUIRED";
  e.Message = std::string(kBindingMessage);
  e.Retryable = false;
  e.Effect = std::string(cspstartendpoint::kEffectNotExecuted);
  r.Error = std::move(e);
  return r;
}

linkapi::Result canonical(const cspstartendpoint::Result& from) {
  linkapi::Result r;
  r.State = from.State;
  r.Result = from.Result;
  r.Effect = from.Effect;
  r.OperationRef = from.OperationRef;
  r.StatusURL = from.StatusURL;
  if (from.Error) {
    linkapi::APIError e;
    e.Code = from.Error->Code;
    e.Message = from.Error->Message;
    e.Retryable = from.Error->Retryable;
    e.Effect = from.Error->Effect;
    r.Error = std::move(e);
  }
  return r;
}

// The call service's lease as the start broker holds it; released once.
class callLease final : public cspstartrequest::OperationAdmission {
 public:
  explicit callLease(std::shared_ptr<linkapi::OperationAdmission> inner)
      : inner_(std::move(inner)) {}
  void Release() override {
    if (!released_.exchange(true) && inner_) inner_->Release();
  }

 private:
  std::shared_ptr<linkapi::OperationAdmission> inner_;
  std::atomic<bool> released_{false};
};

}  // namespace

base::WallTime wallTimeOf(linkapi::SystemTime t) {
  if (t == linkapi::SystemTime{}) return base::WallTime();
  return base::WallTime::FromUnixNanosFloor(t.time_since_epoch().count());
}

base::Result<std::shared_ptr<Adapter>> New(cspstartendpoint::Endpoint* endpoint,
                                           AttachmentBinder* binder) {
  if (endpoint == nullptr) return base::Fail(ErrConfiguration);
  return std::shared_ptr<Adapter>(new Adapter(*endpoint, binder));
}

linkapi::InterceptResult Adapter::Intercept(const base::Context& ctx, const linkapi::Call& call,
                                            linkapi::SystemTime now,
                                            const linkapi::CallDeadline& deadline) {
  if (!cspstartendpoint::Endpoint::ClaimsOperation(call.Operation, call.Arguments)) return {};
  if (!call.ApplicationBinding || binder_ == nullptr) return {bindingFailure(), true};
  const base::WallTime wallNow = wallTimeOf(now);
  const linkapi::ApplicationBinding binding = *call.ApplicationBinding;
  auto handle = binder_->BindApplication(binding, wallNow);
  if (!handle || base::crypto::IsAllZero(*handle)) return {bindingFailure(), true};

  const base::WallTime deadlineAt = wallTimeOf(deadline.At);
  if (call.Operation == cspstartendpoint::kOperationStart) {
    if (auto claimed = linkapi::ClaimOperationAdmission(ctx)) {
      auto lease = std::make_shared<callLease>(claimed->Lease);
      auto r = endpoint_.CallContextWithAdmission(&ctx, *handle, call.Operation, call.Arguments,
                                                  call.IdempotencyKey, wallNow, deadlineAt,
                                                  deadline.Explicit, lease);
      if (claimed->Retain) claimed->Retain(r.AdmissionKept);
      return {canonical(r.Result), true};
    }
  }
  auto r = endpoint_.CallContext(&ctx, *handle, call.Operation, call.Arguments, call.IdempotencyKey,
                                 wallNow, deadlineAt, deadline.Explicit);
  return {canonical(r), true};
}

}  // namespace cspstartlink
