// Run with -max_len=24600: just above the largest input read here, a session
// request or permit response of 24576 bytes.
//
// Arbitrary bytes as a permit request, a permit response and a session request,
// checked at the fixture's time against the fixture's request, audience and
// transport binding (so well-formed seeds reach the signature checks), and as
// credentials. Whatever is accepted must be exactly what was read.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "companion/turnaccess/turnaccess.h"
#include "companion/turnaccess/turnaccess_testing.h"

namespace {

void RequireSame(base::ByteView input, const auto& value) {
  auto again = cspwire::Marshal(value);
  if (!again || base::Bytes(input.begin(), input.end()) != *again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const turnaccess::fixture::Media f;
  using turnaccess::fixture::kNow;
  const base::ByteView input(data, size);

  if (auto request = turnaccess::DecodePermitRequest(input, kNow)) RequireSame(input, *request);

  if (auto permit = turnaccess::VerifyPermitResponse(input, kNow, f.request)) {
    RequireSame(input, permit->Permit);
    // The body is read exactly, so it re-encodes to the signed bytes.
    auto body = cspwire::Marshal(permit->Body);
    if (!body || !std::ranges::equal(*body, permit->Permit.Body.view())) __builtin_trap();
  }

  if (auto body =
          turnaccess::VerifySessionRequest(input, "media.qs.test", kNow, f.body.TransportBinding)) {
    if (body->Grant.Validate(kNow) || body->Target.Validate() || body->Controller.Validate())
      __builtin_trap();
  }

  turnaccess::Credentials credentials;
  if (!cspwire::UnmarshalExact(input, credentials)) {
    RequireSame(input, credentials);
    (void)credentials.ValidateFor(f.grant, kNow);
  }
  return 0;
}
