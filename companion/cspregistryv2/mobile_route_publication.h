// The phone's admitted target route publication: while its admission is
// current, a phone that claimed a Mobile relay channel publishes the route its
// proposal names ("mobile_target_route_publish"), carrying the proposal and
// its release statement as the route's Mobile metadata.
//
//   auto publication = PrepareAdmittedTargetRoute(phone, ctx, channel, key);
//   auto route = ExecuteAdmittedTargetRoutePublication(phone, ctx, *publication);
//
// One publication per channel: the first successful preparation is stored on
// the channel and every later one returns it; once the channel is closed or
// its write side ended, preparation, the write and execution all fail. The
// request is written only through the publication's write gate, which runs the
// ticket's own account admission gate, inside it the trust store's bounded
// attempt for the phone's bootstrap, and inside that, under the channel state
// lock, the write itself. Lock order: the ticket's gate, the store's lock,
// the channel state lock (innermost).
//
// Every check here fails with ErrMobilePublicationUnavailable; errors of the
// route preparation and execution, of the ticket's gate and of the write pass
// unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/mobile_relay_channel.h"
#include "companion/cspregistryv2/mobile_rendezvous_client.h"
#include "companion/cspregistryv2/target_route.h"

namespace cspregistryv2 {

class PreparedMobileTargetRoutePublication {
 public:
  PreparedMobileTargetRoutePublication(std::shared_ptr<const MobileRendezvousClient> owner,
                                       const MobileRelayChannel& channel,
                                       PreparedTargetRoutePublication prepared)
      : owner_(std::move(owner)), channel_(channel), prepared_(std::move(prepared)) {}

  const std::shared_ptr<const MobileRendezvousClient>& owner() const { return owner_; }
  // The channel it was prepared for; the empty channel once that is gone.
  MobileRelayChannel channel() const { return channel_.lock(); }
  const PreparedTargetRoutePublication& prepared() const { return prepared_; }

  // "Telvora admitted Mobile route publication [redacted]".
  std::string String() const;

 private:
  const std::shared_ptr<const MobileRendezvousClient> owner_;
  const mobileRelayChannelRef channel_;
  const PreparedTargetRoutePublication prepared_;
};

void PrintTo(const PreparedMobileTargetRoutePublication& publication, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const PreparedMobileTargetRoutePublication& p);

// The phone party's channel may carry its publication now: an "endpoint"
// party of product "qs-mobile", its own channel and prepared ticket request,
// the proposal's target the party's identity and the proposal encoding to the
// admitted bytes, the channel open for writing, and the admission current.
base::Error requireMobilePublicationReceipt(const MobileRendezvousClient& party,
                                            const MobileRelayChannel& channel);

// The route the channel's proposal names, signed with `key`: prepared at
// preparedAtMS, carrying the admitted proposal and release as metadata.
// SignPreparedTargetRoute's errors and the encoder's unchanged.
base::Result<SignedTargetRoute> signAdmittedMobileRoute(const MobileRendezvousClient& party,
                                                        const MobileRelayChannel& channel,
                                                        std::uint64_t preparedAtMS,
                                                        base::ByteView key);

// The channel's one publication: the stored one when there is one, else a
// new one prepared at the lower bound of registry time and stored. `key` is
// the phone's 64-byte identity key.
base::Result<std::shared_ptr<const PreparedMobileTargetRoutePublication>>
PrepareAdmittedTargetRoute(const MobileRendezvousClient& party, const base::Context& ctx,
                           const MobileRelayChannel& channel, base::ByteView key);

// Executes the channel's stored publication under a 10 s deadline, then asks
// the ticket's account admission gate once more; the published route.
base::Result<TargetRoute> ExecuteAdmittedTargetRoutePublication(
    const MobileRendezvousClient& party, const base::Context& ctx,
    const std::shared_ptr<const PreparedMobileTargetRoutePublication>& publication);

}  // namespace cspregistryv2
