// InterceptorChain: an ordered list of operation interceptors seen as one, so
// that at most one component claims a call and at most one ties a side effect
// to the delivery of its response.
//
// Intercept asks every interceptor in order with the same arguments and keeps
// the first claim; a second claim stops the walk at once (later interceptors
// are not asked) and answers a failed "INTERCEPT_CONFLICT". What the first
// claimant did is not undone, so that answer's effect is "unknown".
// PrepareResponseDelivery asks the interceptors that are also preparers, in
// order; a failure, or a second commit, aborts what is held (earlier first).
// ChannelClosed tells every interceptor that is also an observer.
//
// The list is fixed at construction and the chain keeps no other state and
// takes no locks; interceptors are called one after the other on the
// caller's task.
//
//   auto chain = linkapi::NewInterceptorChain({appInterceptor, bulkInterceptor});
//   if (!chain) return chain.error();
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "companion/linkapi/call.h"

namespace linkapi {

inline const base::FixedError ErrInterceptorChainEmpty{"operation interceptor chain is empty"};
inline const base::FixedError ErrMultipleResponseDeliveryAuthorities{
    "multiple response delivery authorities rejected"};

class InterceptorChain final : public OperationInterceptor,
                               public ResponseDeliveryPreparer,
                               public ChannelLifecycleObserver {
 public:
  InterceptResult Intercept(const base::Context& ctx, const Call& call, SystemTime now,
                            const CallDeadline& deadline) override;
  base::Result<std::unique_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const Call& call, std::string_view response) override;
  void ChannelClosed(const ApplicationBinding& binding) override;

 private:
  friend base::Result<std::shared_ptr<InterceptorChain>> NewInterceptorChain(
      std::vector<std::shared_ptr<OperationInterceptor>> interceptors);
  InterceptorChain() = default;
  std::vector<std::shared_ptr<OperationInterceptor>> interceptors_;
};

// The chain of the present entries, in order; ErrInterceptorChainEmpty when
// none is present.
base::Result<std::shared_ptr<InterceptorChain>> NewInterceptorChain(
    std::vector<std::shared_ptr<OperationInterceptor>> interceptors);

}  // namespace linkapi
