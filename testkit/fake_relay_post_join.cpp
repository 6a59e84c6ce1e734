// The fake relay's post-join mode: a waiting endpoint's registration, its
// WAITING answer and observation, and the agent's arrival.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/csppostjoin/registry_verification.h"
#include "companion/csppostjoin/status2.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/cspwire/cbor.h"
#include "testkit/fake_relay.h"
#include "testkit/fake_relay_wire.h"

namespace testkit {
namespace {

constexpr std::string_view kPostJoinPrefix = "QS-RELAY/2 post-join ";
constexpr std::string_view kPostJoinPossessionLabel{"QS post-Join Relay channel possession v1\0",
                                                    41};
constexpr std::string_view kPostJoinCompletionLabel{"QS post-Join Relay possession completion v1\0",
                                                    44};

// "<word> <release> <signature>\n" bound to `completion`, signed with the
// 64-byte key.
base::Result<base::Bytes> BoundLine(std::string_view word, const FakeRelayOptions& o,
                                    base::ByteView completion) {
  auto binding = cspproductadmission::relayAcknowledgementBinding(o.boundReleaseText, completion);
  if (!binding) return base::Fail(binding.error());
  auto sig = base::crypto::Ed25519Sign(
      o.boundSigningKey,
      base::Concat({base::AsBytes(cspidentity::kRelayProductAcknowledgementLabel), *binding}));
  if (!sig) return base::Fail(sig.error());
  return base::ToBytes(std::string(word) + " " + o.boundReleaseText + " " +
                       base::EncodeBase64url(*sig) + "\n");
}

void Drain(fake_relay::Wire& wire) {
  std::uint8_t b;
  while (wire.readExact(base::MutableByteView(&b, 1))) {
  }
}

}  // namespace

void FakeRelay::servePostJoin(int fd, std::unique_ptr<fake_relay::Carrier> carrier,
                              const FakeRelayOptions& o, FakeRelaySession log, std::string line) {
  // A refusal ends the connection, so the client does not wait for more.
  auto refuse = [&](std::string why) {
    log.refusal = std::move(why);
    ::shutdown(fd, SHUT_RDWR);
    finish(log);
  };
  fake_relay::Wire wire{*carrier, log};

  if (line.empty() && !wire.readLine(line, 256)) return refuse("post-join prelude line");
  if (!line.starts_with(kPostJoinPrefix)) return refuse("post-join prelude line");
  std::string_view rest = std::string_view(line).substr(kPostJoinPrefix.size());
  rest.remove_suffix(1);
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return refuse("prelude role");
  log.role = std::string(rest.substr(0, space));
  auto route = base::DecodeBase64urlStrict(rest.substr(space + 1), 32);
  if (!route || route->size() != 32) return refuse("prelude route");
  log.route = *route;
  std::uint32_t length = 0;
  if (!wire.readLength(length) || length < 1 || length > cspregistryv2::kMaxPostJoinRegistration)
    return refuse("registration length");
  base::Bytes encoded(length);
  if (!wire.readExact(encoded)) return refuse("registration");
  base::crypto::Digest32 preludeDigest = base::crypto::Sha256(log.received);
  if (o.afterPrelude) o.afterPrelude();

  cspregistryv2::PostJoinRelayRegistration registration;
  if (cspwire::UnmarshalExact(encoded, registration) ||
      cspregistryv2::validatePostJoinRelayRegistration(registration) ||
      registration.RequesterRole != log.role)
    return refuse("registration rejected");
  cspregistryv2::PostJoinSigned signedTicket;
  cspregistryv2::PostJoinRelayTicketBody ticket;
  if (cspwire::UnmarshalExact(registration.Ticket, signedTicket) ||
      cspwire::UnmarshalExact(signedTicket.Body, ticket))
    return refuse("ticket undecodable");
  if (o.verifyTicket &&
      (cspregistryv2::verifyPostJoinTicketSignature(registration.Ticket, o.ticketKeyID,
                                                    o.ticketPublicKey) ||
       ticket.Validate() || ticket.Audience != o.ticketAudience ||
       ticket.RouteRole != registration.RouteRole ||
       ticket.RequesterRole != registration.RequesterRole ||
       !std::equal(ticket.RouteHandle.begin(), ticket.RouteHandle.end(), log.route.begin(),
                   log.route.end()) ||
       ticket.CapabilitySHA256.view().size() != registration.CapabilitySHA256.size() ||
       !std::equal(ticket.CapabilitySHA256.begin(), ticket.CapabilitySHA256.end(),
                   registration.CapabilitySHA256.begin())))
    return refuse("ticket rejected");

  if (o.fault == FakeRelayFault::kSilence) {
    Drain(wire);
    return refuse("silent");
  }
  if (o.fault == FakeRelayFault::kHangUpAfterPrelude) {
    ::shutdown(fd, SHUT_RDWR);
    return refuse("hang-up");
  }

  base::Bytes challenge = base::SystemRandom().Draw(32);
  const std::string challengeLine = "CHALLENGE " + base::EncodeBase64url(challenge) + "\n";
  if (o.fault == FakeRelayFault::kDripChallenge) {
    for (char c : challengeLine) {
      if (!wire.write(base::AsBytes(std::string_view(&c, 1)))) return refuse("drip");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else if (!wire.write(base::AsBytes(challengeLine))) {
    return refuse("challenge write");
  }
  std::uint8_t signature[64];
  if (!wire.readExact(signature)) return refuse("signature");

  base::Bytes requesterKey = o.requesterKey;
  std::uint64_t routeExpiresAtMS = o.postJoinRouteExpiresAtMS;
  if (requesterKey.empty() || (routeExpiresAtMS == 0 && log.role != "controller")) {
    cspregistryv2::PostJoinSigned proof;
    cspregistryv2::PostJoinRendezvousProofBody body;
    if (cspwire::UnmarshalExact(registration.Proof, proof) ||
        cspwire::UnmarshalExact(proof.Body, body))
      return refuse("proof undecodable");
    auto requester = cspregistryv2::decodeBindingExact(body.RequesterBinding);
    if (!requester) return refuse("proof requester");
    if (requesterKey.empty()) requesterKey = requester->IdentityKey.mutable_bytes();
    if (routeExpiresAtMS == 0 && log.role != "controller") {
      // The route ends with the capability the endpoint (the companion)
      // signed and carries in its proof; a controller's proof carries that
      // capability too, but under another requester's key, and its route's
      // end is the endpoint's.
      auto capability = csppostjoin::VerifyRegistryCapability(body.Capability.view(),
                                                              requester->IdentityKey.view());
      auto projection = capability ? capability->Projection()
                                   : base::Result<csppostjoin::RegistryCapabilityProjection>(
                                         base::Fail(capability.error()));
      if (!projection) return refuse("proof capability");
      routeExpiresAtMS = projection->Body.ExpiresAtMS;
    }
  }
  base::Bytes input =
      base::Concat({base::AsBytes(kPostJoinPossessionLabel), preludeDigest, challenge});
  if (!base::crypto::Ed25519Verify(requesterKey, input, signature))
    return refuse("possession signature");
  base::crypto::Digest32 completion =
      base::crypto::Sha256({base::AsBytes(kPostJoinCompletionLabel), preludeDigest, challenge,
                            base::crypto::Sha256(registration.Ticket)});

  if (log.role == "controller") return joinController(fd, std::move(carrier), log);

  base::Bytes waiting;
  if (o.fault == FakeRelayFault::kCompletion) {
    waiting = o.faultBytes;
  } else if (o.boundReleaseText.empty()) {
    waiting = base::ToBytes("WAITING\n");
  } else {
    auto bound = BoundLine("WAITING", o, completion);
    if (!bound) return refuse("bound waiting line");
    waiting = std::move(*bound);
  }
  if (!wire.write(waiting)) return refuse("waiting write");
  if (o.fault == FakeRelayFault::kCompletion) {
    ::shutdown(fd, SHUT_WR);
    Drain(wire);
    return refuse("completion fault");
  }

  base::Bytes frame;
  if (o.postJoinObservationFrame) {
    frame = *o.postJoinObservationFrame;
  } else {
    csppostjoin::WaitingObservation w;
    w.Domain = std::string(csppostjoin::kWaitingObservationDomain);
    w.Version = 1;
    w.RouteAuthorityID = ticket.RouteAuthorityID;
    w.RouteHandle = ticket.RouteHandle;
    w.Role = csppostjoin::RouteRole(ticket.RouteRole);
    w.CapabilitySHA256 = ticket.CapabilitySHA256;
    w.CompanionBindingSHA256 = ticket.CompanionBindingSHA256;
    w.EffectGeneration =
        o.postJoinEffectGeneration ? o.postJoinEffectGeneration : ticket.Generation;
    w.WaitingAtMS = o.postJoinWaitingAtMS
                        ? o.postJoinWaitingAtMS
                        : std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
    w.RouteExpiresAtMS = routeExpiresAtMS;
    auto observation = csppostjoin::EncodeWaitingObservation(w);
    if (!observation) return refuse("observation encoding");
    log.observation = *observation;
    for (int shift = 24; shift >= 0; shift -= 8)
      frame.push_back(std::uint8_t(observation->size() >> shift));
    frame.insert(frame.end(), observation->begin(), observation->end());
  }

  // Registered before the observation goes out: the endpoint may tell its
  // agent as soon as it has read it, and the agent must find it waiting. The
  // endpoint's write lock keeps a pairing's line behind the observation.
  std::shared_ptr<fake_relay::Carrier> shared(std::move(carrier));
  auto writeMu = std::make_shared<std::mutex>();
  std::unique_lock writing(*writeMu);
  bool stopping;
  {
    std::lock_guard g(mu_);
    stopping = stopping_;
    if (!stopping)
      postJoinWaiting_.push_back(
          {fd, shared, base::Bytes(completion.begin(), completion.end()), log.route, writeMu});
    cv_.notify_all();
  }
  if (stopping) return refuse("stopping");
  if (!wire.write(frame)) {
    {
      std::lock_guard g(mu_);
      std::erase_if(postJoinWaiting_, [&](const WaitingEndpoint& w) { return w.fd == fd; });
    }
    return refuse("observation write");
  }
  writing.unlock();
  if (o.postJoinAfterObservation) o.postJoinAfterObservation();
  log.registered = true;
  finish(log);
}

// The agent has registered on a waiting endpoint's route: both get their OK
// line and the relay joins them.
void FakeRelay::joinController(int fd, std::unique_ptr<fake_relay::Carrier> carrier,
                               FakeRelaySession log) {
  WaitingEndpoint endpoint;
  {
    std::lock_guard g(mu_);
    auto it = std::find_if(postJoinWaiting_.begin(), postJoinWaiting_.end(),
                           [&](const WaitingEndpoint& w) { return w.route == log.route; });
    if (it != postJoinWaiting_.end()) {
      endpoint = std::move(*it);
      postJoinWaiting_.erase(it);
    }
  }
  fake_relay::Wire wire{*carrier, log};
  if (!endpoint.carrier) {
    log.refusal = "no waiting endpoint";
    ::shutdown(fd, SHUT_RDWR);
    return finish(log);
  }
  base::Bytes line = base::ToBytes("OK\n");
  if (!options_.boundReleaseText.empty()) {
    auto bound = BoundLine("OK", options_, endpoint.completion);
    if (bound) line = std::move(*bound);
  }
  bool written = wire.write(base::AsBytes("OK\n"));
  if (written) {
    std::lock_guard w(*endpoint.writeMu);
    written = endpoint.carrier->Write(line);
  }
  if (!written) {
    log.refusal = "paired write";
    ::shutdown(fd, SHUT_RDWR);
    ::shutdown(endpoint.fd, SHUT_RDWR);
    return finish(log);
  }
  log.registered = true;
  finish(log);
  fake_relay::Pump(*carrier, *endpoint.carrier, options_.closeNormally);
}

std::size_t FakeRelay::PostJoinWaiting() {
  std::lock_guard g(mu_);
  return postJoinWaiting_.size();
}

base::Result<std::unique_ptr<cspcarrier::Conn>> FakeRelay::PairWaiting(
    base::Duration timeout, base::ByteView after, std::optional<base::Bytes> line) {
  WaitingEndpoint waiting;
  {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, timeout, [this] { return !postJoinWaiting_.empty() || stopping_; }) ||
        postJoinWaiting_.empty())
      return base::Fail("fake relay: no waiting endpoint");
    waiting = std::move(postJoinWaiting_.front());
    postJoinWaiting_.pop_front();
  }
  base::Bytes out;
  if (line) {
    out = std::move(*line);
  } else if (options_.boundReleaseText.empty()) {
    out = base::ToBytes("OK\n");
  } else {
    auto bound = BoundLine("OK", options_, waiting.completion);
    if (!bound) return base::Fail(bound.error());
    out = std::move(*bound);
  }
  out.insert(out.end(), after.begin(), after.end());
  {
    std::lock_guard w(*waiting.writeMu);
    if (!waiting.carrier->Write(out)) return base::Fail("fake relay: paired write");
  }
  if (options_.carrier != FakeRelayCarrier::kTCP) {
    // The TLS session stays with the relay; keep it alive until Stop.
    std::lock_guard g(mu_);
    retired_.push_back(std::move(waiting.carrier));
    return std::unique_ptr<cspcarrier::Conn>();
  }
  // The test takes the socket over.
  if (auto* owned = dynamic_cast<fake_relay::OwnedCarrier*>(waiting.carrier.get()))
    owned->HandOver();
  waiting.carrier.reset();
  {
    std::lock_guard f(fdMu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), waiting.fd), openFds_.end());
  }
  timeval tv{0, 0};
  ::setsockopt(waiting.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return cspcarrier::ConnFromSocket(platform::Fd(waiting.fd));
}

}  // namespace testkit
