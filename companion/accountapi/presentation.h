// Account presentations: the signed statement, issued by the account service
// for one of this account's rendezvous controller grants, that shows the other
// side who is connecting (display card, pictures, permissions), bound to the
// controller's key and its service grant.
//
//   auto p = PresentationFor(client, ctx, controllerGrant, requests);
//   err = p->UseForConnection(ctx, [&](base::ByteView package) { return send(package); },
//   holderKey);
//
// PresentationFor asks the native account API, verifies the answer against
// the assignment's registry bootstrap trust and the selected context over
// the whole uncertainty of the authenticated account time (its lower and
// upper bound), and returns an immutable AccountPresentation. A presentation
// that is valid at the upper bound but not yet at the lower one, with the
// bounds at most 3 s apart, matures: the call waits for the spread on the
// continuous clock's timer service (or until its context ends) and verifies
// once more with fresh bounds.
//
// States: an AccountPresentation is immutable and usable while its selection
// is current and its validity covers the account time; once either fails it
// stays unusable.
//
// Locks: PresentationFor and the verification take no lock of their own and
// test the selection before and after verifying. UseForConnection holds the
// client's owner lock (the account lock) while `use` runs, so the selection
// cannot change while the package is handed over: `use` must be short and
// must not call anything of the client that takes that lock.
//
// Printing shows only "Telvora account presentation [redacted]".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountapi/native_request.h"
#include "companion/accountapi/registry_service_grant.h"
#include "companion/cspconnectioninfo/account_presentation.h"
#include "companion/csppresentation/package.h"

namespace accountapi {

// The widest account time uncertainty a presentation may mature over.
inline constexpr base::Duration kMaxPresentationSpread = std::chrono::seconds(3);

class AccountPresentation {
 public:
  // The missing presentation: serves no connection.
  AccountPresentation() = default;

  // Runs `use` with the package bytes under the owner lock (waited for under
  // `ctx`, its error) while the selection is current (else
  // ErrContextChanged), the account time bounds are usable (their error) and
  // the presentation is current over both (else ErrAuthenticationRejected);
  // the context's error once it has ended; otherwise `use`'s result.
  // ErrAuthenticationRejected, before the lock, for a missing presentation,
  // a holder other than the presentation's or a missing `use`.
  base::Error UseForConnection(const base::Context& ctx,
                               const std::function<base::Error(base::ByteView)>& use,
                               const std::array<std::uint8_t, 32>& holder) const;

  const std::shared_ptr<accountsignin::Client>& client() const { return client_; }
  const std::shared_ptr<ContextSelection>& selection() const { return selection_; }
  const std::array<std::uint8_t, 32>& holder() const { return holder_; }
  const csppresentation::Package& packet() const { return packet_; }
  const cspconnectioninfo::VerifiedAccountPresentation& verified() const { return verified_; }

  std::string String() const { return "Telvora account presentation [redacted]"; }

 private:
  friend base::Result<AccountPresentation> verifyPresentationBounds(
      const std::shared_ptr<accountsignin::Client>&, const RegistryServiceGrant&,
      const csppresentation::Package&, std::string_view, base::WallTime, base::WallTime);
  std::shared_ptr<accountsignin::Client> client_;
  std::shared_ptr<ContextSelection> selection_;
  std::array<std::uint8_t, 32> holder_{};
  csppresentation::Package packet_;
  cspconnectioninfo::VerifiedAccountPresentation verified_;
};

void PrintTo(const AccountPresentation&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const AccountPresentation&);

// The request body, members in order: version 1, request_id, context
// {kind, id} of the selection, assignment_id, assignment_sha256 (unpadded
// base64url of the SHA-256 of the assignment's compact text) and
// service_grant_request_id. ErrAuthenticationRejected when a text is not
// valid UTF-8.
base::Result<base::SecretBytes> encodePresentationRequest(std::string_view requestID,
                                                          const RegistryServiceGrant& grant);
// The same body from its parts: the digest is that of `assignmentCompact`,
// the assignment's compact text exactly as received.
base::Result<base::SecretBytes> encodePresentationRequestFields(
    std::string_view requestID, const ContextChoice& choice, std::string_view assignmentID,
    std::string_view assignmentCompact, std::string_view serviceGrantRequestID);

// Asks for the presentation of the controller grant `grant` (phase
// "account.presentation"). Errors: ErrAuthenticationRejected before anything
// is sent for a grant that is missing, of another client, for an external
// endpoint or not for "rendezvous_controller"; prepareTime's; the bounds'
// ErrTimeUnavailable; the grant's RequireForNewAdmission error; the tokens'
// error; ErrContextChanged when the account or the selection moved on; the
// request identifier's and the POST's errors; ErrAuthenticationRejected for
// an answer that does not parse; verifyPresentationWhenCurrent's. The answer
// is zeroed when the call ends. `clock` measures the maturity wait.
base::Result<AccountPresentation> PresentationFor(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryServiceGrant& grant, nativeAccountRequests& requests,
    base::ContinuousClock& clock = base::SystemContinuousClock());

// Verifies `package`, answered to `requestID`, between `lower` and `upper`:
// ErrContextChanged unless client, grant and assignment belong together and
// the selection is current (before and after); ErrAuthenticationRejected for
// the policy, the document and its binding to the request, the grant, the
// account and the context.
base::Result<AccountPresentation> verifyPresentationBounds(
    const std::shared_ptr<accountsignin::Client>& client, const RegistryServiceGrant& grant,
    const csppresentation::Package& package, std::string_view requestID, base::WallTime lower,
    base::WallTime upper);

// verifyPresentationBounds with fresh bounds (their error).
base::Result<AccountPresentation> verifyPresentation(
    const std::shared_ptr<accountsignin::Client>& client, const RegistryServiceGrant& grant,
    const csppresentation::Package& package, std::string_view requestID);

// Verifies over the current bounds; a presentation refused only because it
// has not yet matured over a spread of at most 3 s (it verifies at the upper
// bound) is verified again, with fresh bounds, after a wait of the spread on
// `clock` (phase "account.presentation_maturity"). The context's error when
// it has ended before or during the wait, or by the end of the second
// verification.
base::Result<AccountPresentation> verifyPresentationWhenCurrent(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryServiceGrant& grant, const csppresentation::Package& package,
    std::string_view requestID, base::ContinuousClock& clock);

}  // namespace accountapi
