// Signing the route an admitted phone publishes: the proposal's route with
// the admitted proposal and release as its Mobile metadata.
#include <algorithm>

#include "companion/cspregistryv2/mobile_route_publication.h"
#include "companion/cspwire/envelope.h"

namespace cspregistryv2 {
namespace {

const base::Error& kUnavailable = ErrMobilePublicationUnavailable;
constexpr std::string_view kPublicationSigningLabel{"QS target route publication v1\0", 31};

}  // namespace

base::Result<SignedTargetRoute> signAdmittedMobileRoute(const MobileRendezvousClient& party,
                                                        const MobileRelayChannel& channel,
                                                        std::uint64_t preparedAtMS,
                                                        base::ByteView key) {
  if (!party.complete()) return base::Fail(kUnavailable);
  const auto& p = channel.proposal();
  auto plain =
      SignPreparedTargetRoute(p.Context.RegistryAudience, p.Channel, p.ExpectedRouteRevision,
                              preparedAtMS, key, p.Target, p.SecurityRelay);
  if (!plain) return base::Fail(plain.error());
  targetRoutePublicationBody body;
  if (cspwire::UnmarshalExact(plain->body, body)) return base::Fail(kUnavailable);
  const auto& parts = party.authority()->parts();
  body.Route.MobileAdmission =
      MobileRouteMetadata{base::ByteView(parts.proposal), base::ByteView(parts.targetRelease)};
  if (body.Route.Validate()) return base::Fail(kUnavailable);
  auto encoded = cspwire::Marshal(body);
  if (!encoded) return base::Fail(encoded.error());
  auto signature = cspwire::signLabelled(key, kPublicationSigningLabel, *encoded);
  if (!signature || signature->size() != 64) return base::Fail(kUnavailable);
  SignedTargetRoute out;
  out.body = std::move(*encoded);
  std::copy(signature->begin(), signature->end(), out.signature.begin());
  return out;
}

}  // namespace cspregistryv2
