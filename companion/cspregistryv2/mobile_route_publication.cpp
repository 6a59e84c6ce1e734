#include "companion/cspregistryv2/mobile_route_publication.h"

#include <mutex>

#include "base/clock.h"
#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspregistryv2/mobile_party_checks.h"
#include "companion/cspregistryv2/mobile_rendezvous_ticket.h"

namespace cspregistryv2 {
namespace {

const base::Error& kUnavailable = ErrMobilePublicationUnavailable;
constexpr std::string_view kPublicationText =
    "Telvora admitted Mobile route publication [redacted]";
constexpr std::chrono::seconds kExecutionDeadline{10};

std::shared_ptr<const PreparedMobileTargetRoutePublication> storedPublication(
    const MobileRelayChannel& channel) {
  std::lock_guard lock(channel.state()->mu);
  return channel.state()->publication;
}

// The ticket request's own account admission gate, asked to admit `step`.
base::Error throughTicketGate(const MobileRendezvousClient& party, const base::Context& ctx,
                              const MobileRelayChannel& channel,
                              const std::function<base::Error()>& step) {
  const auto& ticket = channel.prepared();
  const auto& request = ticket->request;
  std::string grant;
  {
    std::lock_guard lock(request->stateMu);
    grant = request->request.AccountGrant;
  }
  return request->accountWriteGate->UseForNewAdmission(
      ctx, grant, ticket->proof, [client = party.client()] { return client->wallNow(); }, step);
}

// Rides on the publication's prepared request: the exchange asks it before
// it writes (and, through the owner, whether the admission is still current).
class mobileRoutePublicationHook final : public mobileRoutePublication {
 public:
  explicit mobileRoutePublicationHook(std::weak_ptr<const PreparedMobileTargetRoutePublication> p)
      : publication_(std::move(p)) {}

  base::Error admitsWrite(const Client& client, const preparedRequest& request) const override;
  base::Error requireAdmissionCurrent(const Client& client, base::WallTime now) const override {
    auto p = publication_.lock();
    if (!p || !p->owner() || p->owner()->authority()->requireAdmissionCurrent(client, now))
      return kUnavailable;
    return {};
  }

 private:
  const std::weak_ptr<const PreparedMobileTargetRoutePublication> publication_;
};

// The account admission write gate of the publication's request.
class mobileRoutePublicationWriteGate final : public AccountAdmissionWriteGate {
 public:
  mobileRoutePublicationWriteGate(std::weak_ptr<const PreparedMobileTargetRoutePublication> p,
                                  base::crypto::Digest32 payload)
      : publication_(std::move(p)), payload_(payload) {}

  base::Error UseForNewAdmission(const base::Context& ctx, std::string_view grant,
                                 base::ByteView payload, const std::function<base::WallTime()>& now,
                                 const std::function<base::Error()>& write) override;

  bool servesPublication(const PreparedMobileTargetRoutePublication* p) const {
    return publication_.lock().get() == p;
  }

 private:
  const std::weak_ptr<const PreparedMobileTargetRoutePublication> publication_;
  const base::crypto::Digest32 payload_;
};

base::Error mobileRoutePublicationHook::admitsWrite(const Client& client,
                                                    const preparedRequest& request) const {
  auto p = publication_.lock();
  if (!p || !p->owner() || p->owner()->client().get() != &client ||
      p->prepared().request.get() != &request)
    return kUnavailable;
  auto* gate = dynamic_cast<const mobileRoutePublicationWriteGate*>(request.accountWriteGate.get());
  if (!gate || !gate->servesPublication(p.get())) return kUnavailable;
  return requireMobilePublicationReceipt(*p->owner(), p->channel());
}

base::Error mobileRoutePublicationWriteGate::UseForNewAdmission(
    const base::Context& ctx, std::string_view grant, base::ByteView payload,
    const std::function<base::WallTime()>&, const std::function<base::Error()>& write) {
  auto p = publication_.lock();
  if (!p || !p->owner() || !grant.empty() || !write) return kUnavailable;
  auto digest = base::crypto::Sha256(payload);
  const MobileRelayChannel channel = p->channel();
  const MobileRendezvousClient& owner = *p->owner();
  if (!base::crypto::ConstantTimeEqual(digest, payload_) ||
      requireMobilePublicationReceipt(owner, channel))
    return kUnavailable;
  return throughTicketGate(owner, ctx, channel, [&]() -> base::Error {
    return owner.runMobileBootstrapEffect(
        ctx,
        [&owner] {
          return owner.authority()->requireAdmissionCurrent(*owner.client(),
                                                            owner.client()->wallNow());
        },
        [&]() -> base::Error {
          // Held across the write: the channel cannot close or end its write
          // side meanwhile, and only the stored publication is ever written.
          std::lock_guard lock(channel.state()->mu);
          if (channel.state()->closed || channel.state()->writeEnded ||
              channel.state()->publication != p)
            return kUnavailable;
          return write();
        });
  });
}

}  // namespace

std::string PreparedMobileTargetRoutePublication::String() const {
  return std::string(kPublicationText);
}
void PrintTo(const PreparedMobileTargetRoutePublication&, std::ostream* os) {
  *os << kPublicationText;
}
std::ostream& operator<<(std::ostream& os, const PreparedMobileTargetRoutePublication&) {
  return os << kPublicationText;
}

base::Error requireMobilePublicationReceipt(const MobileRendezvousClient& party,
                                            const MobileRelayChannel& channel) {
  if (!party.complete()) return kUnavailable;
  const auto& parts = party.authority()->parts();
  if (parts.role != kRoleEndpoint || parts.bootstrap.ProductRole() != "qs-mobile")
    return kUnavailable;
  const auto& ticket = channel.prepared();
  if (!channel.state() || !channel.stream() || channel.owner().get() != &party || !ticket ||
      ticket->owner.get() != &party || !ticket->request ||
      ticket->request->owner != party.client().get() ||
      ticket->request->mobileAuthority.get() != party.authority().get() ||
      !ticket->request->accountWriteGate)
    return kUnavailable;
  auto encoded = channel.proposal().Encode();
  if (!parts.requester.Equal(channel.proposal().Target) || !encoded || *encoded != parts.proposal ||
      !channel.openForWriting() ||
      party.authority()->requireAdmissionCurrent(*party.client(), party.client()->wallNow()))
    return kUnavailable;
  return {};
}

base::Result<std::shared_ptr<const PreparedMobileTargetRoutePublication>>
PrepareAdmittedTargetRoute(const MobileRendezvousClient& party, const base::Context& ctx,
                           const MobileRelayChannel& channel, base::ByteView key) {
  if (ctx.Done() || requireMobilePublicationReceipt(party, channel) ||
      !mobileKeyNames(key, channel.proposal().Target))
    return base::Fail(kUnavailable);
  if (auto stored = storedPublication(channel)) return stored;

  auto reference = party.client()->registryTimeReference();
  auto bounds =
      reference ? reference->bounds() : base::Result<registryTimeBounds>(base::Fail(kUnavailable));
  if (!bounds) return base::Fail(kUnavailable);
  auto lowerMS = bounds->lower.UnixMillis();
  if (!lowerMS || *lowerMS < 1) return base::Fail(kUnavailable);
  auto route = signAdmittedMobileRoute(party, channel, static_cast<std::uint64_t>(*lowerMS), key);
  if (!route) return base::Fail(kUnavailable);
  auto prepared = prepareTargetRoutePublication(*party.client(), route->body, route->signature,
                                                kOpMobileTargetRoutePublish);
  if (!prepared) return base::Fail(prepared.error());

  auto publication = std::make_shared<const PreparedMobileTargetRoutePublication>(
      party.shared_from_this(), channel, *prepared);
  base::crypto::Digest32 payload;
  {
    std::lock_guard lock(prepared->request->stateMu);
    payload = base::crypto::Sha256(prepared->request->request.Payload);
  }
  prepared->request->mobilePublication =
      std::make_shared<const mobileRoutePublicationHook>(publication);
  prepared->request->accountWriteGate =
      std::make_shared<mobileRoutePublicationWriteGate>(publication, payload);

  std::lock_guard lock(channel.state()->mu);
  if (channel.state()->closed || channel.state()->writeEnded) return base::Fail(kUnavailable);
  // Two racing preparations get the same publication; the later one's work
  // is dropped.
  if (!channel.state()->publication) channel.state()->publication = publication;
  return channel.state()->publication;
}

base::Result<TargetRoute> ExecuteAdmittedTargetRoutePublication(
    const MobileRendezvousClient& party, const base::Context& ctx,
    const std::shared_ptr<const PreparedMobileTargetRoutePublication>& publication) {
  if (ctx.Done() || !publication || publication->owner().get() != &party ||
      !publication->prepared().request)
    return base::Fail(kUnavailable);
  const MobileRelayChannel channel = publication->channel();
  if (requireMobilePublicationReceipt(party, channel) || storedPublication(channel) != publication)
    return base::Fail(kUnavailable);
  base::Result<TargetRoute> route = base::Fail(kUnavailable);
  {
    auto bounded = base::WithTimeout(ctx, kExecutionDeadline, base::SystemContinuousClock());
    route = ExecuteTargetRoutePublication(*party.client(), bounded.ctx, publication->prepared());
    bounded.cancel();
  }
  if (!route) return base::Fail(route.error());
  if (auto err = throughTicketGate(party, ctx, channel, [&party, &channel] {
        return requireMobilePublicationReceipt(party, channel);
      }))
    return base::Fail(err);
  return route;
}

}  // namespace cspregistryv2
