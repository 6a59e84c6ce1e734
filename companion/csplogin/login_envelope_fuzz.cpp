// Decodes arbitrary bytes as a login intent envelope and, against a fixed
// intent, as a login offer envelope.
#include <cstddef>
#include <cstdint>

#include "companion/csplogin/login.h"
#include "testkit/login_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testkit::LoginFixture fixture;
  static const base::Bytes intentBody = fixture.IntentBody();
  base::ByteView input(data, size);
  if (auto intent = csplogin::DecodeLoginIntent(input)) {
    // Whatever is accepted is a valid intent in its canonical encoding.
    if (intent->body.Validate()) __builtin_trap();
    auto again = cspwire::Marshal(intent->body);
    if (!again || base::ByteView(*again).size() != intent->envelope.Body.size()) __builtin_trap();
  }
  if (auto offer = csplogin::DecodeLoginOffer(input, fixture.intent, intentBody)) {
    if (offer->body.Validate(fixture.intent, intentBody)) __builtin_trap();
  }
  return 0;
}
