// max_len=21942 (target_route_fuzz.options): one selector byte and one byte
// over the largest publication (21940 bytes).
//
// Target route and media credential records from arbitrary bytes. The first
// byte picks: 0 the publication decoder, 1 the lookup decoder (the bytes as a
// lookup request's payload), 2 a route with its check, 3 a media service
// description with its check, 4 a media session reply with its credentials
// checked against a fixed grant.
#include <cstddef>
#include <cstdint>

#include "companion/cspregistryv2/media_transport.h"
#include "companion/cspregistryv2/media_transport_description.h"
#include "companion/cspregistryv2/target_route.h"
#include "testkit/fuzz_exact.h"

namespace {

constexpr std::int64_t kT0 = 1767225600000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  base::ByteView input(data + 1, size - 1);
  const auto now = base::WallTime::FromUnixMillis(kT0);
  switch (data[0] % 5) {
    case 0:
      (void)cspregistryv2::decodeTargetRoutePublication(input, "registry.test");
      break;
    case 1: {
      cspregistryv2::ServiceRequest request;
      request.Operation = std::string(cspregistryv2::kOpTargetRouteLookup);
      request.Audience = "registry.test";
      request.Payload = base::NullableBytes(input);
      (void)cspregistryv2::decodeTargetRouteLookup(request);
      break;
    }
    case 2: {
      cspregistryv2::TargetRoute route;
      if (testkit::DecodesExactly(input, route)) (void)route.Validate();
      break;
    }
    case 3: {
      cspregistryv2::MediaTransportDescription description;
      if (testkit::DecodesExactly(input, description)) (void)description.ValidateAt(now);
      break;
    }
    case 4: {
      cspregistryv2::mediaSessionReply reply;
      if (testkit::DecodesExactly(input, reply)) {
        turnaccess::Grant grant{std::string(turnaccess::kGrantDomain),
                                "turn-1.eu",
                                {},
                                {},
                                {},
                                kT0 / 1000 + 300,
                                kT0 / 1000};
        grant.SessionBinding.fill(1);
        grant.ParticipantKey.fill(2);
        grant.RequestID.fill(3);
        (void)reply.Credential.ValidateFor(grant, now);
      }
      break;
    }
  }
  return 0;
}
