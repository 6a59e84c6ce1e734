// Decodes arbitrary bytes as a link application envelope: whatever decodes
// must encode back to exactly the same bytes and pass the message rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/cspapplication/envelope.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using fuzzsupport::Require;

constexpr std::size_t kLargestEnvelope = cspapplication::kMaxEnvelopeBytes;
constexpr std::size_t kLargestPayload = cspapplication::kMaxPayloadBytes;

// A request of `idBytes` identifier bytes and `payloadBytes` payload bytes;
// above the largest payload (which Encode refuses) the payload's length is
// rewritten in the encoding of the largest.
base::Bytes Request(std::size_t idBytes, std::size_t payloadBytes) {
  auto encoded = cspapplication::Encode(
      cspapplication::KindRequest, std::string(idBytes, 'r'), cspapplication::MethodCall,
      base::Bytes(std::min(payloadBytes, kLargestPayload), '{'), "", "");
  Require(encoded.has_value(), "request encodes");
  base::Bytes out = std::move(*encoded);
  if (payloadBytes <= kLargestPayload) return out;
  // A byte string of 256 to 65535 bytes: 0x59 and a two-byte length.
  const std::uint8_t head[] = {0x59, std::uint8_t(kLargestPayload >> 8),
                               std::uint8_t(kLargestPayload)};
  auto at = std::search(out.begin(), out.end(), std::begin(head), std::end(head));
  Require(at != out.end() && payloadBytes <= 0xFFFF, "payload head");
  at[1] = std::uint8_t(payloadBytes >> 8);
  at[2] = std::uint8_t(payloadBytes);
  out.insert(at + 3, payloadBytes - kLargestPayload, '{');
  return out;
}

// The largest envelope, the same with one byte more, and an envelope of the
// largest size whose payload is one byte past its limit; each seed is
// checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  base::Bytes largest = Request(128, kLargestPayload);
  base::Bytes past = largest;
  past.push_back(0);
  const base::Bytes payloadPast = Request(127, kLargestPayload + 1);
  Require(largest.size() == kLargestEnvelope && payloadPast.size() == kLargestEnvelope &&
              cspapplication::Decode(largest) && !cspapplication::Decode(past) &&
              !cspapplication::Decode(payloadPast),
          "bound seeds");
  seeds.Add("largest", largest);
  seeds.Add("past-largest", past);
  seeds.Add("payload-past-largest", payloadPast);
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = cspapplication::Decode(base::ByteView(data, size));
  if (!message) return 0;
  auto again = cspapplication::Encode(message->Kind, message->RequestID, message->Method,
                                      message->Payload, message->ErrorCode, message->ErrorMessage);
  if (!again || *again != base::Bytes(data, data + size)) __builtin_trap();
  return 0;
}
