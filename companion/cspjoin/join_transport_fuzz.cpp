// The join Transport as a state machine: an agent and a companion transport
// under the same fixed keys, driven by a sequence of operations the input
// spells (an operation byte, then its length-prefixed data). The target models
// what each side must do and checks every answer against the model:
//   - a frame sealed by one side opens on the other, in order, to the same
//     plaintext; an over-long plaintext is refused and leaves the sender open;
//   - a frame changed in any byte, moved to another binding, skipped over or
//     made up by the fuzzer fails to open and closes the receiver for good;
//   - a closed side refuses everything with ErrTransportUnavailable;
//   - the counters may start near their end, where sealing must stop cleanly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "companion/cspjoin/transport.h"
#include "fuzz/support/input.h"

namespace {

using cspjoin::Transport;
using fuzzsupport::Require;

const base::Bytes kKey1(32, 0x31), kKey2(32, 0x32);
const base::Bytes kBinding(32, 0xB1), kOtherBinding(32, 0xB2);

std::unique_ptr<Transport> Make(cspjoin::Role role, std::uint64_t startNonce) {
  cspjoin::noise::CipherState split1, split2;
  Require(!split1.InitializeKey(kKey1) && !split2.InitializeKey(kKey2), "test keys refused");
  split1.SetNonce(startNonce);
  split2.SetNonce(startNonce);
  return std::make_unique<Transport>(role, std::move(split1), std::move(split2));
}

// One direction: the sender, the receiver and the frames in flight.
struct Direction {
  Transport* sender;
  Transport* receiver;
  bool senderClosed = false;
  bool receiverClosed = false;
  bool desynchronised = false;  // a sealed frame was dropped before this one
  std::uint64_t sent = 0;
};

void Seal(Direction& d, base::ByteView plaintext, std::uint8_t how, fuzzsupport::Input& in,
          std::uint64_t startNonce) {
  auto sealed = d.sender->Encrypt(plaintext, kBinding);
  if (d.senderClosed) {
    Require(!sealed && base::Is(sealed.error(), cspjoin::ErrTransportUnavailable),
            "closed sender sealed a frame");
    return;
  }
  if (plaintext.size() > cspjoin::kMaxTransportPlaintext) {
    Require(!sealed && !d.sender->Closed(), "over-long plaintext not refused with the sender open");
    return;
  }
  if (!sealed) {
    // Only the nonce's end may stop an open sender; it closes then.
    Require(startNonce + d.sent >= ~std::uint64_t(0) - 1, "sealing failed before the nonce's end");
    Require(d.sender->Closed(), "failed seal left the sender open");
    d.senderClosed = true;
    return;
  }
  ++d.sent;
  Require(sealed->size() == plaintext.size() + 16, "ciphertext is not plaintext and tag");

  base::Bytes frame = *sealed;
  base::ByteView binding = kBinding;
  bool intact = true;
  switch (how % 5) {
    case 0:
      break;
    case 1: {  // one byte changed
      std::size_t at = in.U16() % frame.size();
      frame[at] ^= static_cast<std::uint8_t>(in.Byte() | 1);
      intact = false;
      break;
    }
    case 2:  // another join's binding
      binding = kOtherBinding;
      intact = false;
      break;
    case 3:  // dropped: the next frame is out of order
      d.desynchronised = true;
      return;
    case 4:  // cut short
      frame.resize(in.U16() % frame.size());
      intact = false;
      break;
  }
  auto opened = d.receiver->Decrypt(frame, binding);
  if (d.receiverClosed) {
    Require(!opened && base::Is(opened.error(), cspjoin::ErrTransportUnavailable),
            "closed receiver opened a frame");
    return;
  }
  if (intact && !d.desynchronised) {
    Require(opened && std::ranges::equal(opened->view(), plaintext),
            "sealed frame did not open to its plaintext");
    return;
  }
  Require(!opened, "changed, moved or out-of-order frame opened");
  Require(d.receiver->Closed(), "failed open left the receiver open");
  d.receiverClosed = true;
}

void Forge(Direction& d, base::ByteView frame, bool otherBinding) {
  auto opened =
      d.receiver->Decrypt(frame, otherBinding ? base::ByteView() : base::ByteView(kBinding));
  if (d.receiverClosed) {
    Require(!opened && base::Is(opened.error(), cspjoin::ErrTransportUnavailable),
            "closed receiver opened a frame");
    return;
  }
  Require(!opened, "made-up frame opened");
  if (frame.size() < cspjoin::kMinTransportCiphertext ||
      frame.size() > cspjoin::kMaxTransportCiphertext || otherBinding)
    Require(base::Is(opened.error(), cspjoin::ErrTransportFrame), "bad frame shape not named");
  else
    Require(base::Is(opened.error(), cspjoin::ErrTransportAuthentication),
            "failed authentication not named");
  Require(d.receiver->Closed(), "failed open left the receiver open");
  d.receiverClosed = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  // Most runs count from 0; some start three frames before the nonce's end.
  const std::uint64_t startNonce = in.Byte() == 0xFF ? ~std::uint64_t(0) - 3 : 0;
  auto agent = Make(cspjoin::RoleAgent, startNonce);
  auto companion = Make(cspjoin::RoleCompanion, startNonce);
  Direction toCompanion{agent.get(), companion.get()};
  Direction toAgent{companion.get(), agent.get()};

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    std::uint8_t op = in.Byte();
    Direction& d = (op & 1) ? toAgent : toCompanion;
    switch ((op >> 1) % 4) {
      case 0:
      case 1: {
        base::ByteView plaintext = in.Field();
        Seal(d, plaintext, op >> 3, in, startNonce);
        break;
      }
      case 2:
        Forge(d, in.Field(), (op >> 3) & 1);
        break;
      case 3: {
        Transport* side = (op >> 3) & 1 ? d.sender : d.receiver;
        side->Close();
        side->Close();  // idempotent
        Require(side->Closed(), "closed side reports open");
        (d.sender == side ? d.senderClosed : d.receiverClosed) = true;
        Direction& back = &d == &toAgent ? toCompanion : toAgent;
        (back.sender == side ? back.senderClosed : back.receiverClosed) = true;
        break;
      }
    }
    // Each side closes as one: a failure in either direction closes both.
    toAgent.senderClosed = toCompanion.receiverClosed =
        toAgent.senderClosed || toCompanion.receiverClosed;
    toAgent.receiverClosed = toCompanion.senderClosed =
        toAgent.receiverClosed || toCompanion.senderClosed;
  }
  return 0;
}
