// The readers of the bootstrap messages a peer sends: an offer read back is
// the offer written, a frame re-encodes to a text that reads back the same,
// and the handshake messages keep their members. A re-encoding may be longer
// than what was read (escapes are written in one form) and is read back only
// when it fits the reader's bound. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/e2ee/messages.h"
#include "fuzz/support/input.h"

using fuzzsupport::Require;
using fuzzsupport::Text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input input(data, size);
  const std::uint8_t selector = input.Byte();
  const std::string_view text = Text(input.Rest());
  using namespace e2ee;
  switch (selector % 4) {
    case 0:
      if (auto offer = ParseOffer(text)) Require(MarshalOffer(*offer) == text, "offer round trip");
      break;
    case 1:
      if (auto frame = ParseFrame(text); frame && MarshalFrame(*frame).size() <= kMaxFrameText) {
        auto again = ParseFrame(MarshalFrame(*frame));
        Require(again && *again == *frame, "frame round trip");
      }
      break;
    case 2:
      if (auto hello = ParseClientHello(text);
          hello && MarshalClientHello(*hello).size() <= kMaxMessageText) {
        auto again = ParseClientHello(MarshalClientHello(*hello));
        Require(again && again->KE1 == hello->KE1 && again->ClientNonce == hello->ClientNonce &&
                    again->ProductRelease == hello->ProductRelease,
                "hello round trip");
      }
      break;
    case 3:
      if (auto finish = ParseClientFinish(text);
          finish && MarshalClientFinish(*finish).size() <= kMaxMessageText) {
        auto again = ParseClientFinish(MarshalClientFinish(*finish));
        Require(again && again->KE3 == finish->KE3, "finish round trip");
      }
      if (auto hello = ParseServerHello(text);
          hello && MarshalServerHello(*hello).size() <= kMaxMessageText) {
        auto again = ParseServerHello(MarshalServerHello(*hello));
        Require(again && again->KE2 == hello->KE2, "server hello round trip");
      }
      break;
  }
  return 0;
}
