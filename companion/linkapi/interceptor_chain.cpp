#include "companion/linkapi/interceptor_chain.h"

#include <utility>

namespace linkapi {

base::Result<std::shared_ptr<InterceptorChain>> NewInterceptorChain(
    std::vector<std::shared_ptr<OperationInterceptor>> interceptors) {
  std::shared_ptr<InterceptorChain> chain(new InterceptorChain());
  for (auto& i : interceptors)
    if (i) chain->interceptors_.push_back(std::move(i));
  if (chain->interceptors_.empty()) return base::Fail(ErrInterceptorChainEmpty);
  return chain;
}

InterceptResult InterceptorChain::Intercept(const base::Context& ctx, const Call& call,
                                            SystemTime now, const CallDeadline& deadline) {
  std::optional<InterceptResult> kept;
  for (const auto& i : interceptors_) {
    InterceptResult r = i->Intercept(ctx, call, now, deadline);
    if (!r.Claimed) continue;
    if (kept) {
      // The first claimant may already have acted; its outcome is not known.
      InterceptResult conflict;
      conflict.Claimed = true;
      conflict.Result.State = std::string(kStateFailed);
      conflict.Result.Error = APIError{"INTERCEPT_CONFLICT",
                                       "Operation ownership is ambiguous.",
                                       false,
                                       std::string(kEffectUnknown),
                                       {}};
      return conflict;
    }
    kept = std::move(r);
  }
  if (kept) return std::move(*kept);
  return InterceptResult{};
}

base::Result<std::unique_ptr<ResponseDeliveryCommit>> InterceptorChain::PrepareResponseDelivery(
    const base::Context& ctx, const Call& call, std::string_view response) {
  std::unique_ptr<ResponseDeliveryCommit> held;
  for (const auto& i : interceptors_) {
    auto* preparer = dynamic_cast<ResponseDeliveryPreparer*>(i.get());
    if (!preparer) continue;
    auto commit = preparer->PrepareResponseDelivery(ctx, call, response);
    if (!commit) {
      if (held) held->Abort();
      return base::Fail(commit.error());
    }
    if (!*commit) continue;
    if (held) {
      held->Abort();
      (*commit)->Abort();
      return base::Fail(ErrMultipleResponseDeliveryAuthorities);
    }
    held = std::move(*commit);
  }
  return held;
}

void InterceptorChain::ChannelClosed(const ApplicationBinding& binding) {
  for (const auto& i : interceptors_)
    if (auto* observer = dynamic_cast<ChannelLifecycleObserver*>(i.get()))
      observer->ChannelClosed(binding);
}

}  // namespace linkapi
