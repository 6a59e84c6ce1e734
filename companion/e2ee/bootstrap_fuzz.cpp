// The bootstrap's decoders of outside input: relay realms and computer IDs
// (normalising twice gives the same text), the handshake's base64url values,
// incoming frames on a bound channel (any refusal closes it), and frames the
// peer sealed with the key both sides hold, read from their text: delivered
// in order, each opens to what was sealed; dropped, replayed or altered, the
// first one out of step closes the channel. The first byte picks the decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/utf8.h"
#include "companion/e2ee/category.h"
#include "companion/e2ee/channel.h"
#include "companion/e2ee/handshake.h"
#include "companion/e2ee/identifiers.h"
#include "companion/e2ee/messages.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using fuzzsupport::Require;
using fuzzsupport::Text;

void CheckIdempotent(const base::Result<std::string>& once,
                     base::Result<std::string> (*normalise)(std::string_view)) {
  if (!once) return;
  auto twice = normalise(*once);
  Require(twice && *twice == *once, "normalising a normalised text changes nothing");
}

std::unique_ptr<e2ee::Channel> Bound(bool controllerSide) {
  const base::Bytes secret(64, 1), transcript(64, 2);
  auto channel = e2ee::deriveChannel(secret, transcript, controllerSide);
  Require(
      channel && !(*channel)->BindSessionForDuration("s1", {"bootstrap"}, std::chrono::hours(1)),
      "channel binds");
  return std::move(*channel);
}

// Steps, each: an action byte, a request ID field and a plaintext field. The
// controller seals the plaintext; the action decides what the companion's side
// receives: the frame's text as sealed (0), that text with one byte altered
// (1), nothing (2: the frame is lost), or the last frame it was given (3).
void SealedFrames(fuzzsupport::Input& input) {
  using namespace e2ee;
  auto controller = Bound(true);
  auto companion = Bound(false);
  bool open = true;
  std::uint64_t expected = 0;  // the next sequence the companion accepts
  std::optional<std::string> last;
  while (!input.empty()) {
    const std::uint8_t action = input.Byte();
    const std::string requestID(Text(input.Field()));
    const base::ByteView plaintext = input.Field();
    // The companion seals only request IDs it read from a peer's frame, so
    // text a JSON string holds.
    if (!base::ValidUTF8(requestID)) continue;
    auto sealed = controller->Seal(requestID, kBootstrapCategory, 1, plaintext);
    if (!sealed) {
      Require(requestID.empty() || requestID.size() > 128, "a frame within bounds seals");
      continue;
    }
    std::string text = MarshalFrame(*sealed);
    bool exact = true;
    switch (action % 4) {
      case 1: {
        const std::size_t at = (action / 4u) * text.size() / 64u;
        text[at] = static_cast<char>(text[at] ^ (1u << (action % 8u)));
        exact = false;
        break;
      }
      case 2:
        continue;
      case 3:
        if (!last) continue;
        text = *last;
        exact = false;
        break;
    }
    last = text;
    auto frame = ParseFrame(text);
    if (!frame) {
      Require(!exact, "a sealed frame's text reads");
      continue;
    }
    auto opened = companion->Open(*frame);
    const bool inStep = open && exact && sealed->metadata.sequence == expected;
    if (inStep) {
      Require(opened && std::ranges::equal(opened->view(), plaintext), "a frame in step opens");
      ++expected;
      continue;
    }
    if (opened) {
      // Only a frame that reads as the one the companion waits for opens.
      Require(open && frame->metadata.sequence == expected &&
                  std::ranges::equal(opened->view(), plaintext),
              "only the next sealed frame opens");
      ++expected;
      continue;
    }
    open = false;
    Require(base::Is(companion->Open(*frame).error(), ErrChannelClosed), "refusal closes");
  }
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using fuzzsupport::FieldOf;
  const auto step = [](std::uint8_t action, std::string_view requestID, std::size_t size) {
    base::Bytes out{action};
    const base::Bytes id = FieldOf(base::AsBytes(requestID));
    out.insert(out.end(), id.begin(), id.end());
    const base::Bytes text = FieldOf(base::Bytes(size, 'p'));
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  const auto steps = [&](std::initializer_list<base::Bytes> list) {
    base::Bytes out{4};
    for (const base::Bytes& s : list) out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  seeds.Add("sealed-in-step", steps({step(0, "r1", 40), step(0, "r2", 0), step(0, "r3", 300)}));
  seeds.Add("sealed-lost", steps({step(0, "r1", 40), step(2, "r2", 40), step(0, "r3", 40)}));
  seeds.Add("sealed-replayed", steps({step(0, "r1", 40), step(3, "r2", 40)}));
  seeds.Add("sealed-altered", steps({step(0, "r1", 40), step(1 + 4 * 40, "r2", 40)}));
  seeds.Add("sealed-request-id-at-limit",
            steps({step(0, std::string(128, 'r'), 8), step(0, std::string(129, 'r'), 8)}));
  // A host of 253 bytes (four labels of at most 63) and one of 254; a
  // computer ID of 64 characters and one of 65.
  const std::string host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                           std::string(63, 'c') + "." + std::string(61, 'd');
  seeds.Add("realm-at-limit", 0, base::AsBytes(host + ":443"));
  seeds.Add("realm-past-limit", 0, base::AsBytes(host + "d:443"));
  seeds.Add("computer-id-at-limit", 1, base::AsBytes(std::string(64, 'c')));
  seeds.Add("computer-id-past-limit", 1, base::AsBytes(std::string(65, 'c')));
  // The handshake's largest value, and one byte past it, in base64url.
  const std::string largest = base::EncodeBase64url(base::Bytes(e2ee::kMaxHandshakeMessage, 7));
  seeds.Add("handshake-value-at-limit", 2, base::AsBytes(largest));
  const std::string past = base::EncodeBase64url(base::Bytes(e2ee::kMaxHandshakeMessage + 1, 7));
  seeds.Add("handshake-value-past-limit", 2, base::AsBytes(past));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input input(data, size);
  const std::uint8_t selector = input.Byte();
  using namespace e2ee;
  switch (selector % 5) {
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
      Require(channel &&
                  !(*channel)->BindSessionForDuration("s1", {"bootstrap"}, std::chrono::hours(1)),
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
    case 4:
      SealedFrames(input);
      break;
  }
  return 0;
}
