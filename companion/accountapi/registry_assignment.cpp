#include "companion/accountapi/registry_assignment.h"

#include <array>
#include <utility>

#include "base/json_string.h"
#include "base/utf8.h"
#include "companion/accountapi/contexts.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/cspconnectioninfo/registry_selection.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/text.h"

namespace accountapi {
namespace {

struct assignmentAnswer {
  std::uint64_t Version = 0;
  std::string RequestID;
  std::string Assignment;
  static constexpr auto JSONFields() {
    using A = assignmentAnswer;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&A::Version>("version"),
                                JSONMember<&A::RequestID>("request_id"),
                                JSONMember<&A::Assignment>("assignment"));
  }
};

struct assignmentClaims {
  std::uint64_t Version = 0;
  std::string Issuer;
  std::string Audience;
  std::string ID;
  std::string PrincipalIssuer;
  std::string Subject;
  std::string PrincipalKind;
  cspwire::JSONRaw Context;
  std::string InstanceJKT;
  std::string RequestID;
  std::uint64_t Revision = 0;
  cspwire::JSONRaw Registry;
  std::uint64_t IssuedAtS = 0;
  std::uint64_t NotBeforeS = 0;
  std::uint64_t ExpiresAtS = 0;
  static constexpr auto JSONFields() {
    using C = assignmentClaims;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&C::Version>("version"), JSONMember<&C::Issuer>("iss"),
        JSONMember<&C::Audience>("aud"), JSONMember<&C::ID>("jti"),
        JSONMember<&C::PrincipalIssuer>("principal_issuer"), JSONMember<&C::Subject>("sub"),
        JSONMember<&C::PrincipalKind>("principal_kind"), JSONMember<&C::Context>("context"),
        JSONMember<&C::InstanceJKT>("instance_jkt"), JSONMember<&C::RequestID>("request_id"),
        JSONMember<&C::Revision>("revision"), JSONMember<&C::Registry>("registry"),
        JSONMember<&C::IssuedAtS>("iat"), JSONMember<&C::NotBeforeS>("nbf"),
        JSONMember<&C::ExpiresAtS>("exp"));
  }
};

constexpr std::array<std::string_view, 15> kClaimNames = {"version",
                                                          "iss",
                                                          "aud",
                                                          "jti",
                                                          "principal_issuer",
                                                          "sub",
                                                          "principal_kind",
                                                          "context",
                                                          "instance_jkt",
                                                          "request_id",
                                                          "revision",
                                                          "registry",
                                                          "iat",
                                                          "nbf",
                                                          "exp"};

struct contextObject {
  std::string Kind;
  std::string ID;
  static constexpr auto JSONFields() {
    using C = contextObject;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&C::Kind>("kind"), JSONMember<&C::ID>("id"));
  }
};

// Set and not before 1970: its milliseconds since then.
std::optional<std::uint64_t> EpochMillis(base::WallTime now) {
  if (now.IsZero()) return std::nullopt;
  auto ms = now.UnixMillis();
  if (!ms || *ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

base::Error decodeClaims(base::ByteView payload, assignmentClaims& claims) {
  if (cspwire::RequireJSONObjectFields(base::AsString(payload), kMaxAssignmentClaims,
                                       kClaimNames) ||
      cspwire::DecodeJSONObject(payload, kMaxAssignmentClaims, claims))
    return ErrAuthenticationRejected;
  return {};
}

base::Error checkContext(const assignmentClaims& claims, const ContextChoice& choice) {
  const std::string_view text = claims.Context.Text;
  contextObject context;
  if (cspwire::RequireJSONObjectFields(text, kMaxAssignmentContext, {"kind", "id"}) ||
      cspwire::DecodeJSONObject(text, kMaxAssignmentContext, context))
    return ErrAuthenticationRejected;
  if (context.Kind != choice.Kind || context.ID != choice.ID) return ErrAuthenticationRejected;
  if (context.Kind == "private") {
    if (context.ID != claims.Subject || claims.Revision != 0) return ErrAuthenticationRejected;
  } else if (context.Kind == "company") {
    if (claims.Revision == 0) return ErrAuthenticationRejected;
  } else {
    return ErrAuthenticationRejected;
  }
  if (!cspwire::CanonicalUUID(context.ID)) return ErrAuthenticationRejected;
  return {};
}

base::Result<RegistryAssignment> RequestSteps(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const std::shared_ptr<ContextSelection>& selection,
    const cspconnectioninfo::VerifiedArtifactProfile& profile, nativeAccountRequests& requests) {
  if (!client || !selection || !client->selectionCurrent(selection))
    return base::Fail(ErrContextChanged);
  if (!selection->choice.RegistryAvailable || !profile.AccountPolicy())
    return base::Fail(ErrServiceUnavailable);
  auto lent = requests.tokens(ctx);
  if (!lent) return base::Fail(lent.error());
  if (lent->snapshot.generation != selection->snapshot.generation ||
      lent->snapshot.identity != selection->snapshot.identity ||
      !client->selectionCurrent(selection))
    return base::Fail(ErrContextChanged);
  auto requestID = requests.newRequestID();
  if (!requestID) return base::Fail(requestID.error());
  auto body = encodeAssignmentRequest(*requestID, selection->choice);
  if (!body) return base::Fail(body.error());
  auto answer = requests.post(ctx, kAssignmentPath, body->view(), *lent);
  body->Clear();
  if (!answer) return base::Fail(answer.error());

  assignmentAnswer fields;
  const bool wellFormed =
      !cspwire::RequireJSONObjectFields(base::AsString(answer->view()), kMaxAssignmentAnswer,
                                        {"version", "request_id", "assignment"}) &&
      !cspwire::DecodeJSONObject(answer->view(), kMaxAssignmentAnswer, fields) &&
      fields.Version == 1 && fields.RequestID == *requestID;
  answer->Clear();
  base::SecretBytes compact(base::AsBytes(fields.Assignment));
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(fields.Assignment.data()),
                                   fields.Assignment.size()));
  if (!wellFormed) return base::Fail(ErrAuthenticationRejected);

  auto assignment =
      verifyRegistryAssignment(client, selection, profile, base::AsString(compact.view()),
                               *requestID, client->TimeForAccountChecks());
  compact.Clear();
  if (!assignment) return assignment;
  if (!client->selectionCurrent(selection)) return base::Fail(ErrContextChanged);
  return assignment;
}

}  // namespace

base::Error RegistryAssignment::RequireForNewConnection(base::WallTime now) const {
  if (!client_) return ErrContextChanged;
  client_->ownerLock().Lock();
  accountsignin::accountLockGuard held(client_->ownerLock());
  return requireForNewConnectionLocked(now);
}

base::Error RegistryAssignment::requireForNewConnectionLocked(base::WallTime now) const {
  if (!client_ || !selection_ || !client_->selectionCurrentLocked(selection_))
    return ErrContextChanged;
  auto ms = EpochMillis(now);
  if (!ms) return ErrAuthenticationRejected;
  if (document_.RequireCurrentAt(*ms) || bootstrap_.RequireCurrentAt(now))
    return ErrAuthenticationRejected;
  return {};
}

base::Result<base::SecretBytes> RegistryAssignment::PublicRegistrySelection(
    base::WallTime now) const {
  if (base::Error err = RequireForNewConnection(now)) return base::Fail(err);
  auto payload = document_.Payload();
  if (!payload) return base::Fail(ErrAuthenticationRejected);
  assignmentClaims claims;
  const bool decoded =
      !cspwire::DecodeJSONObject(base::ByteView(*payload), kMaxAssignmentClaims, claims);
  base::Wipe(base::MutableByteView(payload->data(), payload->size()));
  if (!decoded || claims.Registry.Text.empty()) return base::Fail(ErrAuthenticationRejected);
  return base::SecretBytes(base::AsBytes(claims.Registry.Text));
}

void PrintTo(const RegistryAssignment& a, std::ostream* os) { *os << a.String(); }

std::ostream& operator<<(std::ostream& os, const RegistryAssignment& a) {
  PrintTo(a, &os);
  return os;
}

base::Result<base::SecretBytes> encodeAssignmentRequest(std::string_view requestID,
                                                        const ContextChoice& choice) {
  if (!base::ValidUTF8(requestID) || !base::ValidUTF8(choice.Kind) || !base::ValidUTF8(choice.ID))
    return base::Fail(ErrAuthenticationRejected);
  std::string out = "{\"version\":1,\"request_id\":";
  base::AppendJSONString(out, requestID);
  out += ",\"context\":{\"kind\":";
  base::AppendJSONString(out, choice.Kind);
  out += ",\"id\":";
  base::AppendJSONString(out, choice.ID);
  out += "},\"expected_revision\":";
  out += choice.Revision == 0 ? std::string("null") : std::to_string(choice.Revision);
  out += "}";
  base::SecretBytes body(base::AsBytes(out));
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return body;
}

base::Result<RegistryAssignment> RequestRegistryAssignment(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const std::shared_ptr<ContextSelection>& selection,
    const cspconnectioninfo::VerifiedArtifactProfile& profile, nativeAccountRequests& requests) {
  base::Error err;
  accountsignin::PhaseScope phase(ctx, accountsignin::kPhaseRegistryAssignment, err);
  auto assignment = RequestSteps(client, ctx, selection, profile, requests);
  if (!assignment) err = assignment.error();
  return assignment;
}

base::Result<RegistryAssignment> verifyRegistryAssignment(
    const std::shared_ptr<accountsignin::Client>& client,
    const std::shared_ptr<ContextSelection>& selection,
    const cspconnectioninfo::VerifiedArtifactProfile& profile, std::string_view compact,
    std::string_view requestID, base::WallTime now) {
  const auto nowMS = EpochMillis(now);
  if (!client || !selection || !client->selectionCurrent(selection) ||
      !cspwire::CanonicalUUID(requestID) || !nowMS)
    return base::Fail(ErrContextChanged);

  auto policy = profile.AccountPolicy();
  if (!policy) return base::Fail(ErrAuthenticationRejected);
  auto document = cspidentity::VerifyAccountDocument(*policy, compact, kAssignmentType,
                                                     kAssignmentAudience, *nowMS);
  if (!document) return base::Fail(ErrAuthenticationRejected);
  auto payload = document->Payload();
  if (!payload) return base::Fail(ErrAuthenticationRejected);
  assignmentClaims claims;
  base::Error decoded = decodeClaims(base::ByteView(*payload), claims);
  base::Wipe(base::MutableByteView(payload->data(), payload->size()));
  if (decoded) return base::Fail(decoded);

  const accountsignin::accountIdentity& who = selection->snapshot.identity;
  const ContextChoice& choice = selection->choice;
  if (claims.Version != 1 || !cspwire::CanonicalUUID(claims.ID) ||
      claims.PrincipalIssuer != who.issuer || claims.Subject != who.subject ||
      claims.PrincipalKind != "user" || claims.InstanceJKT != who.thumbprint ||
      claims.RequestID != requestID || claims.Revision > kMaxAssignmentRevision ||
      claims.Revision != choice.Revision || claims.IssuedAtS != claims.NotBeforeS)
    return base::Fail(ErrAuthenticationRejected);
  if (base::Error err = checkContext(claims, choice)) return base::Fail(err);

  auto bootstrap = cspconnectioninfo::VerifyPublicRegistrySelectionAt(
      profile.Encoded(), base::AsBytes(claims.Registry.Text), now);
  if (!bootstrap) return base::Fail(ErrAuthenticationRejected);
  // Seconds from a verified document: exp * 1000 cannot overflow.
  const std::uint64_t expiresAtMS = claims.ExpiresAtS * 1000;
  if (bootstrap->MaximumStatementExpiryMS() < expiresAtMS)
    return base::Fail(ErrAuthenticationRejected);

  std::string mode(kModeManufacturer);
  if (auto delegation = bootstrap->DelegationContext()) {
    if (choice.Kind != "company" || delegation->Issuer != claims.Issuer ||
        delegation->CompanyID != choice.ID)
      return base::Fail(ErrAuthenticationRejected);
    mode = kModeAccountDelegated;
  }

  RegistryAssignment out;
  out.client_ = client;
  out.selection_ = selection;
  out.document_ = std::move(*document);
  out.bootstrap_ = std::move(*bootstrap);
  out.profile_ = profile;
  out.id_ = claims.ID;
  out.requestID_ = std::string(requestID);
  out.mode_ = std::move(mode);
  out.revision_ = claims.Revision;
  out.expiresAtMS_ = expiresAtMS;
  return out;
}

}  // namespace accountapi
