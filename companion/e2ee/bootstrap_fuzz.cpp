// The bootstrap's decoders of outside input: relay realms and computer IDs
// (normalising twice gives the same text), the handshake's base64url values,
// and incoming frames on a bound channel (any refusal closes it). The first
// byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/e2ee/channel.h"
#include "companion/e2ee/handshake.h"
#include "companion/e2ee/identifiers.h"
#include "fuzz/support/input.h"

namespace {

using fuzzsupport::Require;
using fuzzsupport::Text;

void CheckIdempotent(const base::Result<std::string>& once,
                     base::Result<std::string> (*normalise)(std::string_view)) {
  if (!once) return;
  auto twice = normalise(*once);
  Require(twice && *twice == *once, "normalising a normalised text changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input input(data, size);
  const std::uint8_t selector = input.Byte();
  using namespace e2ee;
  switch (selector % 4) {
    case 0:
      CheckIdempotent(NormalizeRelayRealm(Text(input.Rest())), NormalizeRelayRealm);
      break;
    case 1:
      CheckIdempotent(NormalizeComputerID(Text(input.Rest())), NormalizeComputerID);
      break;
    case 2: {
      const std::string_view text = Text(input.Rest());
      if (auto bytes = decodeBounded(text, kMaxHandshakeMessage))
        Require(!bytes->empty() && bytes->size() <= kMaxHandshakeMessage, "bounded value bounds");
      if (auto bytes = decodeExact(text, kClientNonceSize))
        Require(bytes->size() == kClientNonceSize, "fixed-size value size");
      break;
    }
    case 3: {
      const base::Bytes secret(64, 1), transcript(64, 2);
      auto channel = deriveChannel(secret, transcript, false);
      Require(channel && !(*channel)->BindSessionForDuration("s1", {"bootstrap"},
                                                             std::chrono::hours(1)),
              "channel binds");
      Frame frame;
      frame.metadata.version = input.Byte() % 2;
      frame.metadata.profile = std::string(Text(input.Field()));
      frame.metadata.sessionID = std::string(Text(input.Field()));
      frame.metadata.requestID = std::string(Text(input.Field()));
      frame.metadata.direction = std::string(Text(input.Field()));
      frame.metadata.sequence = input.Byte() % 2;
      frame.metadata.category = std::string(Text(input.Field()));
      frame.metadata.deadlineUnixMS = static_cast<std::int64_t>(input.U16()) - 1;
      frame.metadata.ciphertextLength = input.U16();
      frame.ciphertext = std::string(Text(input.Rest()));
      // A random frame never authenticates; every refusal closes the channel.
      Require(!(*channel)->Open(frame), "a forged frame is refused");
      Require(base::Is((*channel)->Open(frame).error(), ErrChannelClosed), "refusal closes");
      break;
    }
  }
  return 0;
}
