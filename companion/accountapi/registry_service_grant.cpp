#include "companion/accountapi/registry_service_grant.h"

#include <array>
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
#include "companion/cspwire/json.h"
#include "companion/cspwire/text.h"

namespace accountapi {
namespace {

struct grantAnswer {
  std::uint64_t Version = 0;
  std::string RequestID;
  std::string Grant;
  static constexpr auto JSONFields() {
    using A = grantAnswer;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&A::Version>("version"),
                                JSONMember<&A::RequestID>("request_id"),
                                JSONMember<&A::Grant>("grant"));
  }
};

std::string Base64url(const std::array<std::uint8_t, 32>& bytes) {
  return base::EncodeBase64url(base::ByteView(bytes.data(), bytes.size()));
}

void WipeText(std::string& text) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

base::Result<RegistryServiceGrant> RequestSteps(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment,
    const std::shared_ptr<const externalEndpointGrantTarget>& target,
    const AccountServiceAdmissionBinding& binding, nativeAccountRequests& requests) {
  if (client) {
    if (base::Error err = client->prepareTime(ctx)) return base::Fail(err);
  }
  if (!client || assignment.client() != client ||
      assignment.RequireForNewConnection(client->TimeForAccountChecks()))
    return base::Fail(ErrContextChanged);
  if (binding.Validate()) return base::Fail(ErrAuthenticationRejected);
  if (!serviceGrantTargetCurrent(assignment, target.get(), client->TimeForAccountChecks(), binding))
    return base::Fail(ErrAuthenticationRejected);
  auto lent = requests.tokens(ctx);
  if (!lent) return base::Fail(lent.error());
  const auto& selection = assignment.selection();
  if (lent->snapshot.generation != selection->snapshot.generation ||
      lent->snapshot.identity != selection->snapshot.identity ||
      assignment.RequireForNewConnection(client->TimeForAccountChecks()))
    return base::Fail(ErrContextChanged);
  if (!serviceGrantTargetCurrent(assignment, target.get(), client->TimeForAccountChecks(), binding))
    return base::Fail(ErrAuthenticationRejected);
  auto requestID = requests.newRequestID();
  if (!requestID) return base::Fail(requestID.error());
  auto body = encodeServiceGrantRequest(*requestID, assignment, binding);
  if (!body) return base::Fail(body.error());
  auto answer = requests.post(ctx, kServiceGrantPath, body->view(), *lent);
  body->Clear();
  if (!answer) return base::Fail(answer.error());

  grantAnswer fields;
  const bool wellFormed =
      !cspwire::RequireJSONObjectFields(base::AsString(answer->view()), kMaxServiceGrantAnswer,
                                        {"version", "request_id", "grant"}) &&
      !cspwire::DecodeJSONObject(answer->view(), kMaxServiceGrantAnswer, fields) &&
      fields.Version == 1 && fields.RequestID == *requestID;
  answer->Clear();
  base::SecretBytes compact(base::AsBytes(fields.Grant));
  WipeText(fields.Grant);
  if (!wellFormed) return base::Fail(ErrAuthenticationRejected);
  auto grant =
      verifyRegistryServiceGrantTarget(client, assignment, base::AsString(compact.view()),
                                       *requestID, client->TimeForAccountChecks(), binding, target);
  compact.Clear();
  return grant;
}

}  // namespace

base::Error RegistryServiceGrant::RequireForNewAdmission(base::WallTime now) const {
  if (!made_ || !assignment_.client()) return ErrAuthenticationRejected;
  if (base::Error err = assignment_.RequireForNewConnection(now)) return err;
  if (!serviceGrantTargetCurrent(assignment_, external_.get(), now, binding_) ||
      verified_.RequireAdmissionAt(binding_, now))
    return ErrAuthenticationRejected;
  return {};
}

base::Result<std::string> RegistryServiceGrant::CompactForNewAdmission(base::WallTime now) const {
  if (base::Error err = RequireForNewAdmission(now)) return base::Fail(err);
  return verified_.Compact();
}

base::Error RegistryServiceGrant::UseForNewAdmission(
    const base::Context& ctx, std::string_view compact, base::ByteView proof,
    const std::function<base::WallTime()>& clock, const std::function<base::Error()>& use) const {
  const auto& client = assignment_.client();
  if (!made_ || !client || !clock || !use) return ErrAuthenticationRejected;
  accountsignin::accountMutex& mu = client->ownerLock();
  if (base::Error err = mu.LockContext(&ctx)) return err;
  accountsignin::accountLockGuard held(mu);
  const base::WallTime now = clock();
  if (base::Error err = assignment_.requireForNewConnectionLocked(now)) return err;
  const base::crypto::Digest32 proofHash = base::crypto::Sha256(proof);
  const bool proofMatches = base::crypto::ConstantTimeEqual(
      base::ByteView(proofHash.data(), proofHash.size()),
      base::ByteView(binding_.AdmissionProofSHA256.data(), binding_.AdmissionProofSHA256.size()));
  if (!serviceGrantTargetCurrent(assignment_, external_.get(), now, binding_) ||
      compact != verified_.Compact() || !proofMatches ||
      verified_.RequireAdmissionAt(binding_, now))
    return ErrAuthenticationRejected;
  if (ctx.Done()) return ctx.Err();
  return use();
}

void PrintTo(const RegistryServiceGrant& g, std::ostream* os) { *os << g.String(); }

std::ostream& operator<<(std::ostream& os, const RegistryServiceGrant& g) {
  PrintTo(g, &os);
  return os;
}

base::Result<base::SecretBytes> encodeServiceGrantRequest(
    std::string_view requestID, const RegistryAssignment& assignment,
    const AccountServiceAdmissionBinding& binding) {
  return encodeServiceGrantRequestFields(requestID, assignment.id(),
                                         assignment.document().Compact(), binding);
}

base::Result<base::SecretBytes> encodeServiceGrantRequestFields(
    std::string_view requestID, std::string_view assignmentID, std::string_view assignmentCompact,
    const AccountServiceAdmissionBinding& binding) {
  if (!base::ValidUTF8(requestID) || !base::ValidUTF8(assignmentID) ||
      !base::ValidUTF8(binding.ProductRole) || !base::ValidUTF8(binding.Operation))
    return base::Fail(ErrAuthenticationRejected);
  const base::crypto::Digest32 hash = base::crypto::Sha256(base::AsBytes(assignmentCompact));
  std::string out = "{\"version\":1,\"request_id\":";
  base::AppendJSONString(out, requestID);
  out += ",\"assignment_id\":";
  base::AppendJSONString(out, assignmentID);
  out += ",\"assignment_sha256\":";
  base::AppendJSONString(out, Base64url(hash));
  out += ",\"endpoint_public_key\":";
  base::AppendJSONString(out, Base64url(binding.EndpointPublicKey));
  out += ",\"product_role\":";
  base::AppendJSONString(out, binding.ProductRole);
  out += ",\"operation\":";
  base::AppendJSONString(out, binding.Operation);
  out += ",\"admission_proof_sha256\":";
  base::AppendJSONString(out, Base64url(binding.AdmissionProofSHA256));
  out += "}";
  base::SecretBytes body(base::AsBytes(out));
  WipeText(out);
  return body;
}

base::Result<RegistryServiceGrant> RequestRegistryServiceGrant(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment, const AccountServiceAdmissionBinding& binding,
    nativeAccountRequests& requests) {
  return requestRegistryServiceGrant(client, ctx, assignment, nullptr, binding, requests);
}

base::Result<RegistryServiceGrant> requestRegistryServiceGrant(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment, std::shared_ptr<const externalEndpointGrantTarget> target,
    const AccountServiceAdmissionBinding& binding, nativeAccountRequests& requests) {
  base::Error err;
  accountsignin::PhaseScope phase(ctx, accountsignin::kPhaseServiceGrant, err);
  auto grant = RequestSteps(client, ctx, assignment, target, binding, requests);
  if (!grant) err = grant.error();
  return grant;
}

base::Result<RegistryServiceGrant> RequestExternalEndpointServiceGrant(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment, const cspconnectioninfo::VerifiedConnection& connection,
    const cspconnectioninfo::VerifiedTrust& trust, base::ByteView proof,
    nativeAccountRequests& requests, base::ContinuousClock& continuous) {
  if (!client || !assignment.client() || assignment.client() != client)
    return base::Fail(ErrContextChanged);
  if (base::Error err = client->prepareTime(ctx)) return base::Fail(err);
  const base::WallTime now = client->TimeForAccountChecks();
  if (assignment.RequireForNewConnection(now)) return base::Fail(ErrContextChanged);
  auto target = observeExternalEndpoint(assignment, connection, proof, trust, now, continuous);
  if (!target) return base::Fail(target.error());
  auto shared = std::make_shared<const externalEndpointGrantTarget>(std::move(*target));
  const AccountServiceAdmissionBinding binding = shared->binding;
  return requestRegistryServiceGrant(client, ctx, assignment, std::move(shared), binding, requests);
}

base::Result<RegistryServiceGrant> verifyRegistryServiceGrantTarget(
    const std::shared_ptr<accountsignin::Client>& client, const RegistryAssignment& assignment,
    std::string_view compact, std::string_view requestID, base::WallTime now,
    const AccountServiceAdmissionBinding& binding,
    std::shared_ptr<const externalEndpointGrantTarget> target) {
  if (!client || assignment.client() != client || !cspwire::CanonicalUUID(requestID) ||
      assignment.RequireForNewConnection(now))
    return base::Fail(ErrContextChanged);
  if (!serviceGrantTargetCurrent(assignment, target.get(), now, binding))
    return base::Fail(ErrAuthenticationRejected);
  auto policy = assignment.profile().AccountPolicy();
  if (!policy) return base::Fail(ErrAuthenticationRejected);
  auto verified = cspconnectioninfo::VerifyAccountServiceGrantAt(
      *policy, compact, assignment.bootstrap(), binding, now);
  if (!verified) return base::Fail(ErrAuthenticationRejected);

  const auto& selection = assignment.selection();
  const auto principal = verified->Principal();
  const auto context = verified->Context();
  if (principal.Issuer != selection->snapshot.identity.issuer ||
      principal.Subject != selection->snapshot.identity.subject ||
      principal.InstanceJKT != selection->snapshot.identity.thumbprint ||
      context.Kind != selection->choice.Kind || context.ID != selection->choice.ID)
    return base::Fail(ErrAuthenticationRejected);
  const auto bound = verified->AssignmentBinding();
  const base::crypto::Digest32 hash = assignment.document().SHA256();
  if (bound.ID != assignment.id() ||
      !base::crypto::ConstantTimeEqual(base::ByteView(bound.SHA256.data(), bound.SHA256.size()),
                                       base::ByteView(hash.data(), hash.size())) ||
      bound.ConfigRevision != assignment.revision() || verified->RequestID() != requestID)
    return base::Fail(ErrAuthenticationRejected);
  if (assignment.RequireForNewConnection(now) || assignment.expiresAtMS() < verified->ExpiresAtMS())
    return base::Fail(ErrAuthenticationRejected);

  RegistryServiceGrant out;
  out.made_ = true;
  out.assignment_ = assignment;
  out.verified_ = std::move(*verified);
  out.binding_ = binding;
  out.external_ = std::move(target);
  return out;
}

}  // namespace accountapi
