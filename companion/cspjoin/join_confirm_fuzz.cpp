// The join confirmation checks, structure-aware: the first byte picks a
// message, the rest is its encoding. Whatever decodes gets the right signature
// or MAC under fixed test keys before it is checked, so the fuzzer explores the
// field rules behind them. Signatures and MACs are deterministic, so each
// check must accept exactly the one message its encoder writes:
//   - a bind is accepted for a role exactly when it is EncodeBind's, and never
//     for the other role;
//   - agent finished, companion ready and agent ready ack are accepted exactly
//     when they are the matching encoder's output, and not under another row.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspjoin/confirm.h"
#include "companion/cspjoin/transport.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using fuzzsupport::Require;
using namespace cspjoin;

const base::Bytes kHash(32, 0x5A);
const base::Bytes kAgentKey(32, 0xA1), kCompanionKey(32, 0xA2);
const base::Bytes kM1(40, 0x01), kM2(40, 0x02), kM3(40, 0x03), kM4(40, 0x04);

const base::crypto::Ed25519KeyPair& Signer(Role role) {
  static const auto agent = base::crypto::Ed25519FromSeed(base::Bytes(32, 0x0A)).value();
  static const auto companion = base::crypto::Ed25519FromSeed(base::Bytes(32, 0x0C)).value();
  return role == RoleAgent ? agent : companion;
}

base::Bytes Mac(base::ByteView key, std::string_view label,
                std::initializer_list<base::ByteView> earlier) {
  auto d = base::crypto::Sha256(earlier);
  auto mac = base::crypto::HmacSha256(key, {base::AsBytes(label), kHash, d});
  return base::Bytes(mac.begin(), mac.end());
}

void Bind(base::ByteView body, Role role) {
  BindMessage m;
  if (cspwire::UnmarshalExact(body, m)) {
    Require(!!DecodeBind(role, body, kHash, Signer(role).publicKey), "undecodable bind accepted");
    return;
  }
  base::ByteView label = base::AsBytes(role == RoleAgent ? kControllerPoPLabel : kTargetPoPLabel);
  m.Signature = base::ByteView(
      base::crypto::Ed25519Sign(Signer(role).privateKey.view(), base::Concat({label, kHash}))
          .value());
  base::Bytes message = cspwire::Marshal(m).value();
  bool accepted = !DecodeBind(role, message, kHash, Signer(role).publicKey);
  auto expected = EncodeBind(role, kHash, Signer(role).privateKey.view()).value();
  Require(accepted == (message == expected), "bind verdict differs from the encoder's message");
  Role other = role == RoleAgent ? RoleCompanion : RoleAgent;
  Require(!!DecodeBind(other, message, kHash, Signer(role).publicKey),
          "bind accepted for the other role");
}

void Confirmation(base::ByteView body, std::uint8_t row) {
  ConfirmationMessage m;
  if (cspwire::UnmarshalExact(body, m)) {
    Require(!!VerifyAgentFinished(kAgentKey, body, kHash, kM1, kM2),
            "undecodable message accepted");
    return;
  }
  base::Bytes message;
  auto remac = [&](base::ByteView key, std::string_view label,
                   std::initializer_list<base::ByteView> earlier) {
    m.MAC = base::NullableBytes(Mac(key, label, earlier));
    message = cspwire::Marshal(m).value();
  };
  bool finished = false, ready = false, ack = false;
  switch (row % 3) {
    case 0:
      remac(kAgentKey, kAgentFinishedLabel, {kM1, kM2});
      finished = !VerifyAgentFinished(kAgentKey, message, kHash, kM1, kM2);
      Require(finished == (message == EncodeAgentFinished(kAgentKey, kHash, kM1, kM2).value()),
              "agent finished verdict differs from the encoder's message");
      break;
    case 1:
      remac(kCompanionKey, kCompanionReadyLabel, {kM1, kM2, kM3});
      ready = !VerifyCompanionReady(kCompanionKey, message, kHash, kM1, kM2, kM3);
      Require(
          ready == (message == EncodeCompanionReady(kCompanionKey, kHash, kM1, kM2, kM3).value()),
          "companion ready verdict differs from the encoder's message");
      break;
    case 2:
      remac(kAgentKey, kAgentReadyAckLabel, {kM1, kM2, kM3, kM4});
      ack = !VerifyAgentReadyAck(kAgentKey, message, kHash, kM1, kM2, kM3, kM4);
      Require(ack == (message == EncodeAgentReadyAck(kAgentKey, kHash, kM1, kM2, kM3, kM4).value()),
              "agent ready ack verdict differs from the encoder's message");
      break;
  }
  // No message passes under a row it was not made for.
  Require(finished || !!VerifyAgentFinished(kAgentKey, message, kHash, kM1, kM2),
          "message accepted as agent finished");
  Require(ready || !!VerifyCompanionReady(kCompanionKey, message, kHash, kM1, kM2, kM3),
          "message accepted as companion ready");
  Require(ack || !!VerifyAgentReadyAck(kAgentKey, message, kHash, kM1, kM2, kM3, kM4),
          "message accepted as agent ready ack");
}

// `message` with its profile grown so that it encodes to `size` bytes (or
// the longest below, where the text's length head grows).
template <typename M>
base::Bytes Grown(M message, std::size_t size) {
  const std::size_t base = cspwire::Marshal(message).value().size();
  const std::string profile = message.Profile;
  for (std::size_t pad = size - base; pad > 0; --pad) {
    message.Profile = profile + std::string(pad, 'p');
    auto encoded = cspwire::Marshal(message).value();
    if (encoded.size() <= size) return encoded;
  }
  return cspwire::Marshal(message).value();
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  seeds.Add("agent-bind", 0,
            EncodeBind(RoleAgent, kHash, Signer(RoleAgent).privateKey.view()).value());
  seeds.Add("companion-bind", 1,
            EncodeBind(RoleCompanion, kHash, Signer(RoleCompanion).privateKey.view()).value());
  seeds.Add("agent-finished", 2, EncodeAgentFinished(kAgentKey, kHash, kM1, kM2).value());
  seeds.Add("companion-ready", 3,
            EncodeCompanionReady(kCompanionKey, kHash, kM1, kM2, kM3).value());
  seeds.Add("agent-ready-ack", 4,
            EncodeAgentReadyAck(kAgentKey, kHash, kM1, kM2, kM3, kM4).value());
  // Each kind of message grown to the transport's largest plaintext and a byte
  // over, by a long profile text: refused by its content, never by its size.
  for (std::size_t size : {kMaxTransportPlaintext, kMaxTransportPlaintext + 1}) {
    BindMessage bind;
    Require(!cspwire::UnmarshalExact(
                EncodeBind(RoleAgent, kHash, Signer(RoleAgent).privateKey.view()).value(), bind),
            "bind does not decode");
    seeds.Add("agent-bind-" + std::to_string(size), 0, Grown(bind, size));
    ConfirmationMessage confirmation;
    Require(!cspwire::UnmarshalExact(EncodeAgentFinished(kAgentKey, kHash, kM1, kM2).value(),
                                     confirmation),
            "agent finished does not decode");
    seeds.Add("agent-finished-" + std::to_string(size), 2, Grown(confirmation, size));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  std::uint8_t pick = in.Byte() % 5;
  base::ByteView body = in.Rest();
  if (pick < 2)
    Bind(body, pick == 0 ? RoleAgent : RoleCompanion);
  else
    Confirmation(body, pick - 2);
  return 0;
}
