// The per-call seam between the link dispatcher and a channel's action
// policy: what the dispatcher asks of the policy before it runs a call.
//
// Calling order for one call:
//   1. Prepare, once, before the call is dispatched (the dispatcher's
//      PrepareCall reaches it after its own checks). The returned context
//      carries the prepared decision; the caller runs the call under it and
//      runs Release once when the call is finished or abandoned.
//   2. Prepared, when the dispatcher is about to run the call: the carried
//      decision, if it still belongs to exactly this call.
//   3. Consume, right before the call runs: spends the decision. One decision
//      serves one call.
//
// Implementations keep no per-call state of their own beyond what the
// returned context carries, and are safe to call from many tasks at once.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspapplication/call.h"
#include "companion/cspapplication/server.h"

namespace cspapplicationlink {

// The carried decision as the dispatcher sees it.
struct PreparedDecision {
  // The call was admitted earlier under the same idempotency key and digest:
  // it must not run again (a mutating duplicate is answered from the journal).
  bool Duplicate = false;
};

class CallActionPolicy {
 public:
  virtual ~CallActionPolicy() = default;

  // Opens an admission, asks the local person when the policy wants a
  // confirmation, and returns a context carrying the prepared decision with
  // the release function that cancels it. A failed preparation has released
  // whatever it opened; its error is the one to report.
  virtual base::Result<cspapplication::PreparedCall> Prepare(
      const base::Context& ctx, const cspapplication::InternalCall& call) = 0;

  // The decision ctx carries for this call, or nullopt when there is none,
  // it belongs to another call or policy, or the policy is no longer live.
  virtual std::optional<PreparedDecision> Prepared(const base::Context& ctx,
                                                   const cspapplication::InternalCall& call) = 0;

  // Spends the carried decision; false when it cannot be spent (then the call
  // must not run).
  virtual bool Consume(const base::Context& ctx, const cspapplication::InternalCall& call) = 0;

  // The channel binding the policy was made for; the dispatcher refuses a
  // policy whose grant is not its service's, or that answers nothing.
  virtual std::optional<cspapplication::BindingSnapshot> Binding() const = 0;
};

}  // namespace cspapplicationlink
