#include "companion/cspapplication/local_call.h"

#include <memory>
#include <mutex>
#include <utility>

namespace cspapplication {

base::Result<PreparedCall> PrepareLocalCall(const base::Context& ctx, Dispatcher* dispatcher,
                                            InternalCall call) {
  if (ctx.Done() || dispatcher == nullptr) return base::Fail(ErrLocalPreparationUnavailable);
  auto* preparer = dynamic_cast<CallPreparer*>(dispatcher);
  if (preparer == nullptr) return PreparedCall{ctx, [] {}};

  ReleaseFunc onFailure;
  base::Result<PreparedCall> prepared = preparer->PrepareCall(ctx, call, &onFailure);
  // Whatever the preparer handed back for release is run on every refusal.
  ReleaseFunc preparerRelease = prepared && prepared->Release ? prepared->Release : onFailure;
  if (!prepared || !prepared->Release || prepared->Context.Done() || ctx.Done()) {
    if (preparerRelease) preparerRelease();
    return base::Fail(ErrLocalPreparationRejected);
  }

  auto child = base::WithCancel(prepared->Context);
  auto watch = std::make_shared<base::ContextLink>(child.cancel.Link(ctx));
  if (ctx.Done()) child.cancel();
  auto once = std::make_shared<std::once_flag>();
  ReleaseFunc release = [once, watch, cancel = child.cancel, preparerRelease] {
    std::call_once(*once, [&] {
      watch->Undo();
      cancel();
      preparerRelease();
    });
  };
  return PreparedCall{child.ctx, std::move(release)};
}

}  // namespace cspapplication
