#include "companion/cspregistryv2/mobile_rendezvous_ticket.h"

#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/mobile_party_checks.h"
#include "companion/cspregistryv2/mobile_relay_ticket.h"

namespace cspregistryv2 {
namespace {

constexpr std::string_view kPreparedText = "Telvora Mobile Registry request [redacted]";
constexpr std::string_view kAuthorizationText = "Telvora Vazeva Rudaz authorization [redacted]";

}  // namespace

std::string PreparedMobileRendezvousTicket::String() const { return std::string(kPreparedText); }
std::string MobileRelayAuthorization::String() const { return std::string(kAuthorizationText); }
void PrintTo(const PreparedMobileRendezvousTicket&, std::ostream* os) { *os << kPreparedText; }
void PrintTo(const MobileRelayAuthorization&, std::ostream* os) { *os << kAuthorizationText; }
std::ostream& operator<<(std::ostream& os, const PreparedMobileRendezvousTicket&) {
  return os << kPreparedText;
}
std::ostream& operator<<(std::ostream& os, const MobileRelayAuthorization&) {
  return os << kAuthorizationText;
}

base::Result<std::shared_ptr<const PreparedMobileRendezvousTicket>>
MobileRendezvousClient::PrepareTicket(base::ByteView proof, std::string_view accountGrant,
                                      base::ByteView endpointRelease,
                                      std::shared_ptr<AccountAdmissionWriteGate> gate) const {
  if (!complete() || !gate || accountGrant.empty() != endpointRelease.empty())
    return base::Fail(ErrMobileAuthorizationUnavailable);
  auto request = client_->prepareAdmissionRequest(kOpMobileRendezvousTicket, proof, accountGrant,
                                                  authority_, "", endpointRelease);
  if (!request) return base::Fail(request.error());
  (*request)->accountWriteGate = std::move(gate);
  auto prepared = std::make_shared<PreparedMobileRendezvousTicket>();
  prepared->request = std::move(*request);
  prepared->owner = shared_from_this();
  prepared->proof = base::ToBytes(proof);
  prepared->use = std::make_shared<relayAuthorizationUse>();
  return std::shared_ptr<const PreparedMobileRendezvousTicket>(std::move(prepared));
}

base::Result<MobileRelayAuthorization> MobileRendezvousClient::ExecuteTicket(
    const base::Context& ctx,
    const std::shared_ptr<const PreparedMobileRendezvousTicket>& prepared) const {
  if (!complete() || !prepared || prepared->owner.get() != this || !prepared->use ||
      !prepared->request ||
      !preparedRequestMatches(prepared->request.get(), kOpMobileRendezvousTicket,
                              prepared->proof) ||
      prepared->request->mobileAuthority.get() != authority_.get())
    return base::Fail(ErrMobileAuthorizationUnavailable);
  auto response = client_->execute(ctx, *prepared->request);
  if (!response) return base::Fail(response.error());
  if (response->Status != kStatusOK) return base::Fail(ErrMobileAuthorizationUnavailable);

  auto bundle = client_->loadCurrentBundle(client_->wallNow());
  if (!bundle) return base::Fail(ErrMobileAuthorizationUnavailable);
  auto key = preferredTrustKey(*bundle);
  if (!key) return base::Fail(ErrMobileAuthorizationUnavailable);
  auto ticket =
      VerifyMobileRelayTicket(response->Result, bundle->Audience, key->KeyID, key->PublicKey);
  if (!ticket) return base::Fail(ErrMobileAuthorizationUnavailable);
  const base::WallTime now = client_->wallNow();
  auto nowMS = mobileWallMillis(now, ErrMobileAuthorizationUnavailable);
  if (!mobileTicketMatchesProof(prepared->proof, *ticket) ||
      authority_->acceptsProof(*client_, prepared->proof, now) || !nowMS ||
      *nowMS < ticket->IssuedAtMS || *nowMS >= ticket->ExpiresAtMS)
    return base::Fail(ErrMobileAuthorizationUnavailable);

  MobileRelayAuthorization authorization;
  authorization.client = client_;
  authorization.owner = shared_from_this();
  authorization.prepared = prepared;
  authorization.proof = prepared->proof;
  authorization.ticket = base::ToBytes(response->Result.view());
  authorization.body = std::move(*ticket);
  authorization.use = prepared->use;
  return authorization;
}

}  // namespace cspregistryv2
