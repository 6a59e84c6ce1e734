#include "companion/cspregistryv2/relay_ticket_operations.h"

#include <optional>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/client_operations.h"

namespace cspregistryv2 {
namespace {

const base::Error& kUnavailable = ErrRelayAuthorizationUnavailable;

bool sameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}
bool present32(base::ByteView v) { return v.size() == 32 && !base::crypto::IsAllZero(v); }

base::Bytes digestOf(base::ByteView data) {
  auto d = base::crypto::Sha256(data);
  return base::Bytes(d.begin(), d.end());
}

void wipeNullable(base::NullableBytes& b) {
  if (!b.IsNull()) base::Wipe(b.mutable_bytes());
}

// Zeros every byte field of the body and resets it.
void clearRelayTicketBody(RelayRegistrationTicketBody& body) {
  for (base::NullableBytes* field :
       {&body.RegistryKeyID, &body.RegistrationProofHash, &body.ConnectionInfoID, &body.RouteHandle,
        &body.ServiceManifestSHA256, &body.RelayEndpointID, &body.CompanionBindingSHA256,
        &body.RequesterBindingSHA256, &body.TicketID})
    wipeNullable(*field);
  body = RelayRegistrationTicketBody();
}

void clearAuthorization(RelayAuthorization& a) {
  base::Wipe(a.relayProof);
  base::Wipe(a.relayTicket);
  clearRelayTicketBody(a.relayBody);
  base::Wipe(a.relayVerifiedRequestSHA256);
  base::Wipe(a.relayVerifiedProofSHA256);
  base::Wipe(a.relayVerifiedRequestID);
  a = RelayAuthorization();
}

// Steps 2 to 6 of every prepare variant; `fail` is the variant's text.
base::Result<PreparedRendezvousTicket> prepareTicket(
    const Client& client, base::ByteView proof, std::string_view accountGrant,
    std::string_view installationGrant, base::ByteView endpointRelease,
    std::shared_ptr<AccountAdmissionWriteGate> gate, const base::Error& fail) {
  auto bundle = client.loadCurrentBundle(client.wallNow());
  if (!bundle) return base::Fail(fail);
  auto verified = VerifyRendezvousProof(proof, bundle->Audience);
  if (!verified) return base::Fail(fail);
  auto request = client.prepareAdmissionRequest(kOpRendezvousTicket, proof, accountGrant, nullptr,
                                                installationGrant, endpointRelease);
  if (!request) return base::Fail(fail);
  if (gate) (*request)->accountWriteGate = std::move(gate);
  PreparedRendezvousTicket out;
  out.request = std::move(*request);
  out.proof = base::ToBytes(proof);
  out.body = std::move(verified->Body);
  out.use = std::make_shared<relayAuthorizationUse>();
  return out;
}

// Under stateMu: the request's windows as the authorization records them.
base::Result<RelayAuthorization> recordAuthorization(const Client& client,
                                                     const PreparedRendezvousTicket& prepared,
                                                     base::ByteView ticket,
                                                     const RelayRegistrationTicketBody& body) {
  const std::shared_ptr<preparedRequest>& request = prepared.request;
  RelayAuthorization a;
  std::lock_guard lock(request->stateMu);
  if (!prepared.use || request->owner != &client || request->request.RequestID.size() != 32 ||
      request->continuousDeadline < 0 || request->continuousHighWater < 0 ||
      request->wallHighWater.IsZero())
    return base::Fail(kUnavailable);
  a.relayProof = prepared.proof;
  a.relayTicket = base::ToBytes(ticket);
  a.relayBody = body;
  a.relayVerifiedClient = &client;
  a.relayVerifiedUse = prepared.use;
  a.relayVerifiedPrepared = request;
  a.relayVerifiedRequestSHA256 = digestOf(request->encoded);
  a.relayVerifiedProofSHA256 = digestOf(prepared.proof);
  a.relayVerifiedRequestID = base::ToBytes(request->request.RequestID.view());
  a.relayVerifiedRequestExpiresAtMS = request->request.ExpiresAtMS;
  a.relayVerifiedContinuousDeadline = request->continuousDeadline;
  a.relayVerifiedReceiptWallHighWater = request->wallHighWater;
  a.relayVerifiedReceiptContinuousHighWater = request->continuousHighWater;
  return a;
}

// The current bundle at the client's wall time, required current, and its
// preferred key.
struct currentKey {
  cspidentity::RegistryTrustBundle bundle;
  cspidentity::RegistryTrustKey key;
};
std::optional<currentKey> loadPreferredKey(const Client& client) {
  const base::WallTime now = client.wallNow();
  auto bundle = client.loadCurrentBundle(now);
  if (!bundle || client.requireCurrentBundle(now, *bundle)) return std::nullopt;
  auto key = preferredTrustKey(*bundle);
  if (!key) return std::nullopt;
  return currentKey{std::move(*bundle), std::move(*key)};
}

// An attempt's own copy of the authorization, shared with the recheck
// handed to the attempt function; wiped when the attempt ends. `mu` comes
// after the store's authority lock and before stateMu (the recheck runs the
// fresh check under it, from inside the attempt).
struct attemptMaterial {
  std::mutex mu;
  bool wiped = false;  // guarded by mu
  RelayAuthorization authorization;
};

}  // namespace

void PrintTo(const PreparedRendezvousTicket&, std::ostream* os) {
  *os << "prepared Relay registration ticket [redacted]";
}
void PrintTo(const RelayAuthorization&, std::ostream* os) {
  *os << "Relay registration authorization [redacted]";
}

// ---- Preparing -------------------------------------------------------------------------

base::Result<PreparedRendezvousTicket> PrepareRendezvousTicket(const Client& client,
                                                               base::ByteView proof) {
  return prepareTicket(client, proof, "", "", {}, nullptr, kUnavailable);
}

base::Result<PreparedRendezvousTicket> PrepareRendezvousTicketWithLocalOwner(
    const Client& client, base::ByteView proof, std::shared_ptr<AccountAdmissionWriteGate> gate) {
  if (!gate) return base::Fail(ErrAccountAdmissionChanged);
  return prepareTicket(client, proof, "", "", {}, std::move(gate), kUnavailable);
}

base::Result<PreparedRendezvousTicket> PrepareAccountRendezvousTicket(
    const Client& client, base::ByteView proof, std::string_view accountGrant,
    base::ByteView endpointRelease, std::shared_ptr<AccountAdmissionWriteGate> gate) {
  if (accountGrant.empty() || endpointRelease.empty() || !gate)
    return base::Fail(ErrAccountRelayAuthorizationUnavailable);
  return prepareTicket(client, proof, accountGrant, "", endpointRelease, std::move(gate),
                       kUnavailable);
}

base::Result<PreparedRendezvousTicket> PrepareInstallationRendezvousTicket(
    const Client& client, base::ByteView proof, std::string_view installationGrant,
    base::ByteView endpointRelease, std::shared_ptr<AccountAdmissionWriteGate> gate) {
  const base::Error& fail = ErrInstallationRelayAuthorizationUnavailable;
  if (installationGrant.empty() || installationGrant.size() > kMaxInstallationGrant ||
      endpointRelease.empty() || endpointRelease.size() > kMaxEndpointRelease || !gate)
    return base::Fail(fail);
  return prepareTicket(client, proof, "", installationGrant, endpointRelease, std::move(gate),
                       fail);
}

// ---- Executing -------------------------------------------------------------------------

base::Result<RelayAuthorization> ExecuteRendezvousTicket(const Client& client,
                                                         const base::Context& ctx,
                                                         const PreparedRendezvousTicket& prepared) {
  if (!prepared.request || prepared.proof.empty() ||
      !preparedRequestMatches(prepared.request.get(), kOpRendezvousTicket, prepared.proof))
    return base::Fail(kUnavailable);
  auto body = client.execute(ctx, *prepared.request);
  if (!body) {
    if (base::Is(body.error(), ErrAccountAdmissionChanged))
      return base::Fail(ErrAccountAdmissionChanged);
    return base::Fail(kUnavailable);
  }
  if (body->Status != kStatusOK || body->Operation != kOpRendezvousTicket)
    return base::Fail(kUnavailable);

  auto current = loadPreferredKey(client);
  if (!current) return base::Fail(kUnavailable);
  auto ticket = VerifyRelayTicket(body->Result, current->bundle.Audience, current->key.KeyID.view(),
                                  current->key.PublicKey.view());
  if (!ticket || !ticketMatchesProof(prepared.proof, *ticket, prepared.body))
    return base::Fail(kUnavailable);
  return recordAuthorization(client, prepared, body->Result, *ticket);
}

// ---- Checks ----------------------------------------------------------------------------

base::Error validateFreshRelayAuthorization(const Client& client, const RelayAuthorization& a) {
  if (a.relayVerifiedClient != &client || !a.relayVerifiedPrepared) return kUnavailable;
  auto reading = client.continuousNow();
  if (!reading) return kUnavailable;
  if (!present32(a.relayVerifiedRequestSHA256) || !present32(a.relayVerifiedProofSHA256) ||
      !present32(a.relayVerifiedRequestID) || a.relayVerifiedRequestExpiresAtMS == 0 ||
      a.relayVerifiedContinuousDeadline < 0 || a.relayVerifiedReceiptContinuousHighWater < 0 ||
      a.relayVerifiedContinuousDeadline < a.relayVerifiedReceiptContinuousHighWater)
    return kUnavailable;
  const base::WallTime now = client.wallNow();
  if (!notBefore1970(now)) return kUnavailable;
  const auto nowMS = static_cast<std::uint64_t>(*now.UnixMillis());
  if (*reading < 0 || *reading < a.relayVerifiedReceiptContinuousHighWater ||
      *reading > a.relayVerifiedContinuousDeadline)
    return kUnavailable;
  if (a.relayVerifiedReceiptWallHighWater.IsZero()) return kUnavailable;
  auto ahead = a.relayVerifiedReceiptWallHighWater.Since(now);
  if (!ahead || *ahead > kWallRollbackAllowance) return kUnavailable;
  if (a.relayVerifiedRequestExpiresAtMS < nowMS) return kUnavailable;
  if (a.relayBody.IssuedAtMS > nowMS + kWallRollbackAllowance.count() ||
      a.relayBody.ExpiresAtMS < nowMS)
    return kUnavailable;
  if (!sameBytes(digestOf(a.relayProof), a.relayVerifiedProofSHA256)) return kUnavailable;
  {
    const preparedRequest& r = *a.relayVerifiedPrepared;
    std::lock_guard lock(r.stateMu);
    if (r.owner != &client || !sameBytes(digestOf(r.encoded), a.relayVerifiedRequestSHA256) ||
        !sameBytes(r.request.RequestID.view(), a.relayVerifiedRequestID) ||
        r.request.ExpiresAtMS != a.relayVerifiedRequestExpiresAtMS ||
        r.continuousDeadline != a.relayVerifiedContinuousDeadline ||
        r.continuousHighWater < a.relayVerifiedReceiptContinuousHighWater ||
        r.wallHighWater < a.relayVerifiedReceiptWallHighWater)
      return kUnavailable;
  }
  if (!preparedRequestMatches(a.relayVerifiedPrepared.get(), kOpRendezvousTicket, a.relayProof))
    return kUnavailable;
  return {};
}

base::Error validateCurrentRelayAuthorization(const Client& client, const RelayAuthorization& a) {
  if (validateFreshRelayAuthorization(client, a)) return kUnavailable;
  auto current = loadPreferredKey(client);
  if (!current) return kUnavailable;
  auto proof = VerifyRendezvousProof(a.relayProof, current->bundle.Audience);
  auto ticket = VerifyRelayTicket(a.relayTicket, current->bundle.Audience,
                                  current->key.KeyID.view(), current->key.PublicKey.view());
  if (!proof || !ticket || !ticketMatchesProof(a.relayProof, *ticket, proof->Body) ||
      !sameRelayTicketBody(*ticket, a.relayBody))
    return kUnavailable;
  return {};
}

// ---- The attempt -----------------------------------------------------------------------

base::Result<std::unique_ptr<cspcarrier::Conn>> RunCurrentRelayAuthorizationAttempt(
    const Client& client, const base::Context& ctx, const RelayAuthorization& authorization,
    const RelayAttemptFunc& attempt) {
  const auto& authority = client.parts().authority;
  if (!client.parts().continuous || authorization.relayVerifiedClient != &client ||
      !authorization.relayVerifiedUse || !authorization.relayVerifiedPrepared || !authority ||
      !authority->runsRelayAttempts() || ctx.Done() || !attempt)
    return base::Fail(kUnavailable);

  relayAuthorizationUse& use = *authorization.relayVerifiedUse;
  std::lock_guard useLock(use.mu);
  if (use.claimed || validateCurrentRelayAuthorization(client, authorization))
    return base::Fail(kUnavailable);

  auto material = std::make_shared<attemptMaterial>();
  material->authorization = authorization;
  RelayRecheck recheck = [material, weak = client.weak_from_this()]() -> base::Error {
    std::lock_guard lock(material->mu);
    auto owner = weak.lock();
    if (material->wiped || !owner) return kUnavailable;
    return validateFreshRelayAuthorization(*owner, material->authorization);
  };

  bool claimedHere = false;
  std::unique_ptr<cspcarrier::Conn> stream;
  const authenticatedClientAuthority::RelayAttemptStep step = [&]() -> base::Error {
    if (use.claimed || validateFreshRelayAuthorization(client, material->authorization))
      return kUnavailable;
    use.claimed = true;
    claimedHere = true;
    base::Bytes proof = material->authorization.relayProof;
    base::Bytes ticket = material->authorization.relayTicket;
    RelayRegistrationTicketBody body = material->authorization.relayBody;
    auto result = attempt(ctx, proof, ticket, recheck, body);
    base::Wipe(proof);
    base::Wipe(ticket);
    clearRelayTicketBody(body);
    if (!result || !*result) return ErrRelayAttemptFailed;
    stream = std::move(*result);
    return {};
  };
  base::Error err = authority->runRelayAttempt(ctx, step);
  {
    std::lock_guard lock(material->mu);
    material->wiped = true;
    clearAuthorization(material->authorization);
  }
  if (err || !claimedHere || !stream) {
    if (stream) (void)stream->Close();
    return base::Fail(kUnavailable);
  }
  return stream;
}

}  // namespace cspregistryv2
