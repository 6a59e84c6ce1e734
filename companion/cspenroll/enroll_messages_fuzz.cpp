// Arbitrary bytes as each enrollment message from a peer or from disk: exact
// decoding either refuses them or yields a value that re-encodes to the same
// bytes; the checks, the receipt verification and the acknowledgement
// verification must answer without failing.
#include <cstddef>
#include <cstdint>

#include "companion/cspenroll/cspenroll.h"

namespace {

template <typename T>
bool DecodesExactly(base::ByteView data, T& value) {
  if (cspwire::UnmarshalExact(data, value)) return false;
  auto again = cspwire::Marshal(value);
  if (!again || base::Bytes(data.begin(), data.end()) != *again) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  const base::Bytes key(32, 0x4B), hash(32, 0x7A), publicKey(32, 0x01);
  cspenroll::EnrollmentConsent consent;
  if (DecodesExactly(input, consent)) {
    (void)consent.Validate(cspopaque::Binding{});
    (void)consent.ValidateRouteSetProfile(true);
    (void)consent.ValidateRouteSetProfile(false);
  }
  cspenroll::RegistrationRequest request;
  if (DecodesExactly(input, request)) (void)request.Validate(consent);
  cspenroll::RegistrationResponse response;
  if (DecodesExactly(input, response)) {
    (void)response.Validate(request);
    (void)response.ValidateRouteSetProfile(consent, true);
  }
  cspenroll::OpaqueBindingRecord record;
  if (DecodesExactly(input, record)) {
    (void)record.Validate(consent);
    (void)record.ValidateRouteSetProfile(consent, false);
  }
  cspenroll::RegistrationUpload upload;
  if (DecodesExactly(input, upload)) {
    auto bound = upload.Validate(consent, request, response);
    (void)upload.ValidateRouteSetProfile(consent, bound ? *bound : record, true);
  }
  cspenroll::AuthorizedReceiptBody body;
  if (DecodesExactly(input, body)) {
    (void)body.Validate();
    (void)body.ValidateRouteSetProfile(hash, true);
  }
  cspenroll::AuthorizedReceipt receipt;
  (void)DecodesExactly(input, receipt);
  (void)cspenroll::VerifyAuthorizedReceipt(input, publicKey);
  cspenroll::AgentAuthorizedAck ack;
  (void)DecodesExactly(input, ack);
  (void)cspenroll::VerifyAuthorizedAck(input, hash, hash, key);
  return 0;
}
