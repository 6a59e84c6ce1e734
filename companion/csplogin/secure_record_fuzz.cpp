// The login secure record as the target's channel reads it. The first byte
// picks how the payload is made:
//   0  raw bytes: the split must be consistent (header valid, ciphertext of the
//      announced length filling the rest), and a fresh channel accepts nothing
//      but the peer's sealed records, closing on anything else;
//   1  the peer's channel seals the rest as plaintext: it opens to itself;
//   2  as 1, then one byte of the record is changed: it never opens, and the
//      channel is closed for good afterwards.
#include <cstddef>
#include <cstdint>

#include "companion/csplogin/secure_channel.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using fuzzsupport::Require;

const base::Bytes kHash(64, 0x7A);

const csplogin::Derived& Keys() {
  static const csplogin::Derived keys = csplogin::Derive(base::Bytes(64, 0x5E), kHash).value();
  return keys;
}

std::unique_ptr<csplogin::SecureChannel> Channel(csplogin::Role role) {
  return csplogin::NewSecureChannel(role, kHash, Keys()).value();
}

void Raw(base::ByteView input) {
  if (auto decoded = cspwire::DecodeLoginSecurePayload(input)) {
    Require(!decoded->header.Validate(), "decoded header is not valid");
    Require(decoded->ciphertext.size() == decoded->header.CiphertextLength &&
                decoded->ciphertext.size() + cspwire::kSecureHeaderSize == input.size(),
            "ciphertext does not fill the announced length");
  }
  auto channel = Channel(csplogin::kRoleTarget);
  auto opened = channel->Open(input);
  Require(opened.has_value() || channel->closed(), "refused record left the channel open");
}

void Sealed(fuzzsupport::Input& in, bool change) {
  std::uint16_t at = in.U16();
  std::uint8_t flip = in.Byte() | 1;
  base::ByteView plaintext = in.Rest();
  auto peer = Channel(csplogin::kRoleController);
  auto record = peer->Seal(plaintext);
  if (!record) {
    Require(plaintext.empty() || plaintext.size() > cspwire::kMaxSecurePlaintext,
            "bounded plaintext not sealed");
    return;
  }
  auto channel = Channel(csplogin::kRoleTarget);
  if (change) (*record)[at % record->size()] ^= flip;
  auto opened = channel->Open(*record);
  if (!change) {
    Require(opened && std::ranges::equal(opened->view(), plaintext),
            "peer's record did not open to itself");
    return;
  }
  Require(!opened && channel->closed(), "changed record opened or left the channel open");
  auto again = peer->Seal(plaintext);
  Require(again && !channel->Open(*again), "closed channel opened a later record");
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  auto peer = Channel(csplogin::kRoleController);
  seeds.Add("record-max", 0, peer->Seal(base::Bytes(cspwire::kMaxSecurePlaintext, 0x61)).value());
  auto small = Channel(csplogin::kRoleController);
  seeds.Add("record-small", 0, small->Seal(base::ToBytes("hello")).value());
  base::Bytes framed{0x00, 0x40, 0x05};
  framed.resize(3 + cspwire::kMaxSecurePlaintext, 0x62);
  seeds.Add("plaintext-max", 1, framed);
  seeds.Add("changed", 2, base::Bytes{0x00, 0x07, 0x01, 'a', 'b', 'c'});
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      Raw(in.Rest());
      break;
    case 1:
      Sealed(in, false);
      break;
    case 2:
      Sealed(in, true);
      break;
  }
  return 0;
}
