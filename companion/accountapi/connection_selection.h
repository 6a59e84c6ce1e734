// Connection selection currency: ties a product connection to the account
// state it was made under and cuts it the moment that state changes.
//
// A new connection is made either for the signed-in account's selected
// context (with the registry assignment requested for it) or, when nobody is
// signed in, as an anonymous installation (with the signed-out
// confirmation). Each gives an invalidation context, cancelled when the
// state changes, and WithCurrentConnection, which runs a short step of the
// connection only while the state is current and hands it a currency check
// it may call at any moment.
//
//   auto captured = CaptureConnectionSelection(client, ctx);
//   if (captured->selection) {
//     auto a = RequestRegistryAssignment(client, ctx, captured->selection, profile, requests);
//     auto changed = SelectionInvalidation(*a, ctx);        // cancel the work with it
//     err = WithCurrentConnection(*a, ctx, clock, [&](const CurrencyCheck& check) {
//       if (auto e = check()) return e;
//       ... a short local action ...
//     });
//   } else {
//     auto changed = Invalidation(client, captured->signedOut, ctx);
//     err = WithCurrentConnection(client, captured->signedOut, ctx, step);
//   }
//
// A WithCurrentConnection call is open from its start to its end; a check
// kept after the end always fails with ErrContextChanged.
//
// Locks: every read of the client's account state is under its owner lock
// (the account lock). WithCurrentConnection holds that lock for the whole
// step, so no sign-in, sign-out, restore, context fetch or selection can
// happen while it runs; the step must not call anything of the client that
// takes the owner lock, and network exchanges run outside it. Each call's
// check serialises with the end of the call on a mutex of its own, so a check
// on another task either completes under the still-held owner lock or sees
// the call closed. Waiting for the owner lock ends with the context's error.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountapi/registry_assignment.h"
#include "companion/accountsignin/client.h"

namespace accountapi {

using accountsignin::SignedOutSelection;

// What CaptureConnectionSelection found: exactly one of the two is set.
struct CapturedSelection {
  std::shared_ptr<ContextSelection> selection;
  std::shared_ptr<SignedOutSelection> signedOut;
};

// A currency check (none while current) and a step that is handed one.
using CurrencyCheck = std::function<base::Error()>;
using ConnectionStep = std::function<base::Error(const CurrencyCheck&)>;

// The client's current selection when its `changed` has not ended, else its
// current signed-out confirmation. ErrServiceUnavailable without a client;
// the context's error when waiting for the owner lock ends; ErrContextChanged
// when neither is current.
base::Result<CapturedSelection> CaptureConnectionSelection(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx);

// The confirmation's `changed` context while it is current.
// ErrContextChanged (absent inputs, not current); the context's error.
base::Result<base::Context> Invalidation(const std::shared_ptr<accountsignin::Client>& client,
                                         const std::shared_ptr<SignedOutSelection>& selection,
                                         const base::Context& ctx);

// Runs `step` under the owner lock while the confirmation is current. The
// check: the call ended, or the confirmation no longer current,
// ErrContextChanged; else the context's error (none while it is live). A
// first check that fails is returned and the step never runs; otherwise the
// step's result. ErrContextChanged for absent inputs; the context's error
// when waiting for the lock ends.
base::Error WithCurrentConnection(const std::shared_ptr<accountsignin::Client>& client,
                                  const std::shared_ptr<SignedOutSelection>& selection,
                                  const base::Context& ctx, const ConnectionStep& step);

// The `changed` context of the assignment's selection while it is current
// and not ended. ErrContextChanged (a missing assignment, not current); the
// context's error.
base::Result<base::Context> SelectionInvalidation(const RegistryAssignment& assignment,
                                                  const base::Context& ctx);

// As for the confirmation, with this check: the call ended,
// ErrContextChanged; the context ended, its error; otherwise the
// assignment's requireForNewConnectionLocked at clock() (note the order: the
// context is tested before the assignment). ErrContextChanged for a missing
// assignment, clock or step.
base::Error WithCurrentConnection(const RegistryAssignment& assignment, const base::Context& ctx,
                                  const std::function<base::WallTime()>& clock,
                                  const ConnectionStep& step);

}  // namespace accountapi
