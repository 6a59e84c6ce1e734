// Opening the product channel: one authenticated relay protocol 2 channel
// for a product connection.
//
//   auto stream = csprelay::openProduct(ctx, *client, capability, trust,
//                                       authorization, &admission);
//
// One attempt of at most 10 s on the registry client's wall clock and on the
// suspend-aware continuous clock (a watcher ends it once the continuous
// clock has run 10 s past the start or fails; a final check repeats it). In
// order: the trust must be fresh; the registry runs the single-use
// authorization's attempt, in which the ticket is checked against the trust
// (product_material.h), the relay is dialled once (dial.h) and the
// registration handshake runs (handshake.h); the stream (stream.h) is
// returned once the final check passes.
//
// The authorization is spent once the registry runs the attempt, whatever
// follows. The capability is closed on every exit. Every failure is
// ErrChannelUnavailable; the registry's own texts stay inside. On failure
// nothing stays open and every copy of proof, ticket and material is wiped.
#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/relay_ticket_operations.h"
#include "companion/csprelay/dial.h"
#include "companion/csprelay/possession.h"

namespace csprelay {

// A registry client holding one relay registration authorization.
class RelayAuthorizer {
 public:
  // Run by the registry with copies of the proof and the signed ticket
  // (wiped afterwards), the authorization's freshness check and the decoded
  // ticket body; returns the channel.
  using Attempt = std::function<base::Result<std::unique_ptr<cspcarrier::Conn>>(
      const base::Context& ctx, base::ByteView proof, base::ByteView ticket,
      const std::function<base::Error()>& fresh,
      const cspregistryv2::RelayRegistrationTicketBody& body)>;

  virtual ~RelayAuthorizer() = default;
  // The client's wall time.
  virtual base::WallTime TimeNow() const = 0;
  // Claims the authorization and runs `attempt` once (see
  // cspregistryv2::RunCurrentRelayAuthorizationAttempt); closes what a failed
  // attempt returned.
  virtual base::Result<std::unique_ptr<cspcarrier::Conn>> RunCurrentRelayAuthorizationAttempt(
      const base::Context& ctx, const Attempt& attempt) = 0;
};

// Over the registry client and its authorization; both must outlive it.
class RegistryRelayAuthorizer final : public RelayAuthorizer {
 public:
  RegistryRelayAuthorizer(const cspregistryv2::Client& client,
                          const cspregistryv2::RelayAuthorization& authorization)
      : client_(client), authorization_(authorization) {}
  base::WallTime TimeNow() const override { return client_.TimeNow(); }
  base::Result<std::unique_ptr<cspcarrier::Conn>> RunCurrentRelayAuthorizationAttempt(
      const base::Context& ctx, const Attempt& attempt) override;

 private:
  const cspregistryv2::Client& client_;
  const cspregistryv2::RelayAuthorization& authorization_;
};

// The channel, opened with the system resolver, dialer (30 s keep-alive) and
// continuous clock and the client's TimeNow. `admission` null (or holding no
// local release): the relay's plain "OK\n". A fault inside is the generic
// failure too.
base::Result<std::unique_ptr<cspcarrier::Conn>> openProduct(
    const base::Context& ctx, const cspregistryv2::Client& client,
    std::shared_ptr<PossessionCapability> capability, const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::RelayAuthorization& authorization,
    const cspproductadmission::Admission* admission);

// The opening in `config` over any authorizer (tests give their own clocks
// and carriers). Does not close the capability; openProduct does.
base::Result<std::unique_ptr<cspcarrier::Conn>> openWithProductAdmission(
    const base::Context& ctx, RelayAuthorizer* registry,
    const std::shared_ptr<PossessionCapability>& capability,
    const cspconnectioninfo::VerifiedTrust& trust, const ClientConfig& config,
    const cspproductadmission::Admission* admission);

}  // namespace csprelay
