#include "companion/accountapi/presentation.h"

#include <algorithm>
#include <utility>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/json_string.h"
#include "base/utf8.h"
#include "companion/accountapi/contexts.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/csppresentation/response.h"

namespace accountapi {
namespace {

using accountsignin::PhaseScope;

void WipeText(std::string& text) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

bool SameDigest(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  return base::crypto::ConstantTimeEqual(base::ByteView(a.data(), a.size()),
                                         base::ByteView(b.data(), b.size()));
}

// Client, grant and assignment belong together.
bool GrantOf(const std::shared_ptr<accountsignin::Client>& client,
             const RegistryServiceGrant& grant) {
  return client && grant.assignment().client() && grant.assignment().client() == client &&
         grant.assignment().selection();
}

base::Result<AccountPresentation> Timed(
    std::string_view phase, const base::Context& ctx,
    const std::function<base::Result<AccountPresentation>()>& step) {
  base::Error err;
  PhaseScope scope(ctx, phase, err);
  auto out = step();
  if (!out) err = out.error();
  return out;
}

base::Result<AccountPresentation> RequestSteps(const std::shared_ptr<accountsignin::Client>& client,
                                               const base::Context& ctx,
                                               const RegistryServiceGrant& grant,
                                               nativeAccountRequests& requests,
                                               base::ContinuousClock& clock) {
  if (!GrantOf(client, grant) || grant.external() ||
      grant.binding().Operation != cspconnectioninfo::kOperationRendezvousController)
    return base::Fail(ErrAuthenticationRejected);
  if (base::Error err = client->prepareTime(ctx)) return base::Fail(err);
  if (auto bounds = client->presentationBounds(); !bounds) return base::Fail(bounds.error());
  if (base::Error err = grant.RequireForNewAdmission(client->TimeForAccountChecks()))
    return base::Fail(err);
  auto lent = requests.tokens(ctx);
  if (!lent) return base::Fail(lent.error());
  const auto& selection = grant.assignment().selection();
  if (lent->snapshot.generation != selection->snapshot.generation ||
      lent->snapshot.identity != selection->snapshot.identity ||
      !client->selectionCurrent(selection))
    return base::Fail(ErrContextChanged);
  auto requestID = requests.newRequestID();
  if (!requestID) return base::Fail(requestID.error());
  auto body = encodePresentationRequest(*requestID, grant);
  if (!body) return base::Fail(body.error());

  base::Result<base::SecretBytes> answer = base::Fail(ErrAuthenticationRejected);
  {
    base::Error err;
    PhaseScope scope(ctx, accountsignin::kPhasePresentationResponse, err);
    answer = requests.post(ctx, kPresentationPath, body->view(), *lent);
    if (!answer) err = answer.error();
  }
  body->Clear();
  if (!answer) return base::Fail(answer.error());

  base::Result<csppresentation::Package> package = base::Fail(ErrAuthenticationRejected);
  {
    base::Error err;
    PhaseScope scope(ctx, accountsignin::kPhasePresentationParse, err);
    package = csppresentation::ParseResponse(answer->view(), *requestID);
    if (!package) err = package.error();
  }
  answer->Clear();
  if (!package) return base::Fail(ErrAuthenticationRejected);

  return Timed(accountsignin::kPhasePresentationVerify, ctx, [&] {
    return verifyPresentationWhenCurrent(client, ctx, grant, *package, *requestID, clock);
  });
}

}  // namespace

base::Error AccountPresentation::UseForConnection(
    const base::Context& ctx, const std::function<base::Error(base::ByteView)>& use,
    const std::array<std::uint8_t, 32>& holder) const {
  if (!client_ || !selection_ || !use || !SameDigest(holder, holder_))
    return ErrAuthenticationRejected;
  accountsignin::accountMutex& mu = client_->ownerLock();
  if (base::Error err = mu.LockContext(&ctx)) return err;
  accountsignin::accountLockGuard held(mu);
  if (!client_->selectionCurrentLocked(selection_)) return ErrContextChanged;
  auto bounds = client_->presentationBounds();
  if (!bounds) return bounds.error();
  if (verified_.RequireCurrentBounds(bounds->lower, bounds->upper))
    return ErrAuthenticationRejected;
  if (ctx.Done()) return ctx.Err();
  base::Bytes bytes = packet_.Bytes();
  base::Error result = use(bytes);
  base::Wipe(base::MutableByteView(bytes.data(), bytes.size()));
  return result;
}

void PrintTo(const AccountPresentation& p, std::ostream* os) { *os << p.String(); }

std::ostream& operator<<(std::ostream& os, const AccountPresentation& p) {
  PrintTo(p, &os);
  return os;
}

base::Result<base::SecretBytes> encodePresentationRequest(std::string_view requestID,
                                                          const RegistryServiceGrant& grant) {
  const RegistryAssignment& assignment = grant.assignment();
  if (!assignment.selection()) return base::Fail(ErrAuthenticationRejected);
  return encodePresentationRequestFields(requestID, assignment.selection()->choice, assignment.id(),
                                         assignment.document().Compact(),
                                         grant.verified().RequestID());
}

base::Result<base::SecretBytes> encodePresentationRequestFields(
    std::string_view requestID, const ContextChoice& choice, std::string_view assignmentID,
    std::string_view assignmentCompact, std::string_view serviceGrantRequestID) {
  if (!base::ValidUTF8(requestID) || !base::ValidUTF8(choice.Kind) || !base::ValidUTF8(choice.ID) ||
      !base::ValidUTF8(assignmentID) || !base::ValidUTF8(serviceGrantRequestID))
    return base::Fail(ErrAuthenticationRejected);
  const base::crypto::Digest32 hash = base::crypto::Sha256(base::AsBytes(assignmentCompact));
  std::string out = "{\"version\":1,\"request_id\":";
  base::AppendJSONString(out, requestID);
  out += ",\"context\":{\"kind\":";
  base::AppendJSONString(out, choice.Kind);
  out += ",\"id\":";
  base::AppendJSONString(out, choice.ID);
  out += "},\"assignment_id\":";
  base::AppendJSONString(out, assignmentID);
  out += ",\"assignment_sha256\":";
  base::AppendJSONString(out, base::EncodeBase64url(base::ByteView(hash.data(), hash.size())));
  out += ",\"service_grant_request_id\":";
  base::AppendJSONString(out, serviceGrantRequestID);
  out += "}";
  base::SecretBytes body(base::AsBytes(out));
  WipeText(out);
  return body;
}

base::Result<AccountPresentation> PresentationFor(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryServiceGrant& grant, nativeAccountRequests& requests,
    base::ContinuousClock& clock) {
  return Timed(accountsignin::kPhasePresentation, ctx,
               [&] { return RequestSteps(client, ctx, grant, requests, clock); });
}

base::Result<AccountPresentation> verifyPresentationBounds(
    const std::shared_ptr<accountsignin::Client>& client, const RegistryServiceGrant& grant,
    const csppresentation::Package& package, std::string_view requestID, base::WallTime lower,
    base::WallTime upper) {
  const RegistryAssignment& assignment = grant.assignment();
  if (!GrantOf(client, grant) || !client->selectionCurrent(assignment.selection()))
    return base::Fail(ErrContextChanged);
  const std::array<std::uint8_t, 32> holder = grant.binding().EndpointPublicKey;
  auto policy = assignment.profile().AccountPolicy();
  if (!policy) return base::Fail(ErrAuthenticationRejected);
  auto verified = cspconnectioninfo::VerifyAccountPresentationAt(
      *policy, package, assignment.bootstrap(), holder, lower, upper);
  if (!verified) return base::Fail(ErrAuthenticationRejected);

  const ContextSelection& selection = *assignment.selection();
  const auto principal = verified->Principal();
  const auto context = verified->Context();
  const auto grantHash = base::crypto::Sha256(base::AsBytes(grant.verified().Compact()));
  if (verified->RequestID() != requestID ||
      !SameDigest(verified->ControllerGrantSHA256(), grantHash) ||
      principal.Issuer != selection.snapshot.identity.issuer ||
      principal.Subject != selection.snapshot.identity.subject ||
      principal.InstanceJKT != selection.snapshot.identity.thumbprint ||
      context.Kind != selection.choice.Kind || context.ID != selection.choice.ID)
    return base::Fail(ErrAuthenticationRejected);
  if (!client->selectionCurrent(assignment.selection())) return base::Fail(ErrContextChanged);

  AccountPresentation out;
  out.client_ = client;
  out.selection_ = assignment.selection();
  out.holder_ = holder;
  out.packet_ = package;
  out.verified_ = std::move(*verified);
  return out;
}

base::Result<AccountPresentation> verifyPresentation(
    const std::shared_ptr<accountsignin::Client>& client, const RegistryServiceGrant& grant,
    const csppresentation::Package& package, std::string_view requestID) {
  if (!client) return base::Fail(ErrContextChanged);
  auto bounds = client->presentationBounds();
  if (!bounds) return base::Fail(bounds.error());
  return verifyPresentationBounds(client, grant, package, requestID, bounds->lower, bounds->upper);
}

base::Result<AccountPresentation> verifyPresentationWhenCurrent(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryServiceGrant& grant, const csppresentation::Package& package,
    std::string_view requestID, base::ContinuousClock& clock) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!client) return base::Fail(ErrContextChanged);
  auto bounds = client->presentationBounds();
  if (!bounds) return base::Fail(bounds.error());
  auto first =
      verifyPresentationBounds(client, grant, package, requestID, bounds->lower, bounds->upper);
  const auto spread = bounds->upper.Since(bounds->lower);
  if (first || !first.error().SameAs(ErrAuthenticationRejected) || !spread ||
      spread->count() <= 0 || *spread > kMaxPresentationSpread)
    return first;
  // Valid at the upper bound but not yet over the whole uncertainty: wait
  // until the lower bound has caught up.
  if (!verifyPresentationBounds(client, grant, package, requestID, bounds->upper, bounds->upper))
    return first;
  {
    base::Error err;
    PhaseScope scope(ctx, accountsignin::kPhasePresentationMaturity, err);
    if (ctx.WaitFor(*spread, clock)) err = ctx.Err();
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto matured = verifyPresentation(client, grant, package, requestID);
  if (ctx.Done()) return base::Fail(ctx.Err());
  return matured;
}

}  // namespace accountapi
