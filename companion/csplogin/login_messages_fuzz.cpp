// The login messages as the peer's checks see them, structure-aware: the first
// byte picks a message and the rest is its body. For the MAC'd messages the
// target builds the envelope and MAC itself under fixed test keys, so every
// body reaches the rules behind the MAC. Properties:
//   - a reconciliation is accepted exactly when its body decodes and passes the
//     reconciliation rules on its own, and the companion's encoder writes the
//     accepted body's fields back to a message that is accepted with the same
//     values (not necessarily the same bytes: an absent byte string may travel
//     as null or as an empty string, and the encoders write one form);
//   - an accepted committed message re-encodes from its fields to the same
//     bytes (its byte strings have fixed lengths or are left out when empty,
//     so each value has one encoding);
//   - ready, finished and ack messages with a correct MAC are accepted exactly
//     when their fields pass, and never under the other message's label.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/hash.h"
#include "companion/csplogin/messages.h"
#include "companion/csppostjoin/adoption.h"
#include "companion/csppostjoin/conventions.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using fuzzsupport::Require;

const base::Bytes kHash(64, 0x7A);
const base::Bytes kCompanionKey(64, 0x4B);
const base::Bytes kAgentKey(64, 0x4C);
const base::Bytes kPublicKey(32, 0x09);
const base::Bytes kBa(10, 0xBA), kBc(10, 0xBC), kFa(10, 0xFA), kR(10, 0x0E), kY(10, 0x0D),
    kKa(10, 0x0A);

base::Bytes Mac(base::ByteView key, std::string_view label,
                std::initializer_list<base::ByteView> parts) {
  auto digest = base::crypto::Sha512(parts);
  auto mac = base::crypto::HmacSha512(key, {base::AsBytes(label), kHash, digest});
  return base::Bytes(mac.begin(), mac.end());
}

base::Bytes Wrap(base::ByteView body, base::Bytes mac) {
  csplogin::AuthenticatedBody wrapper{base::NullableBytes(base::ToBytes(body)),
                                      base::NullableBytes(std::move(mac))};
  return cspwire::Marshal(wrapper).value();
}

// Byte strings as the reconciliation rules read them: null and empty are the
// same absent value.
bool SameReconciliation(const csplogin::ReconciliationBody& a,
                        const csplogin::ReconciliationBody& b) {
  auto same = [](base::ByteView x, base::ByteView y) { return std::ranges::equal(x, y); };
  return a.Version == b.Version && a.Profile == b.Profile && a.Suite == b.Suite &&
         a.Kind == b.Kind && same(a.TranscriptHash, b.TranscriptHash) && a.Status == b.Status &&
         same(a.EnrollmentID, b.EnrollmentID) && same(a.ClientCommitNonce, b.ClientCommitNonce) &&
         same(a.ReceiptHash, b.ReceiptHash) && same(a.AuthorizedReceipt, b.AuthorizedReceipt) &&
         same(a.Status2Core, b.Status2Core) &&
         same(a.RetryCapabilitySHA256, b.RetryCapabilitySHA256) &&
         same(a.RetryRelease, b.RetryRelease) &&
         same(a.RetryWaitingObservation, b.RetryWaitingObservation) &&
         a.DirectRetry == b.DirectRetry;
}

void Reconciliation(base::ByteView body) {
  base::Bytes r =
      Wrap(body, Mac(kCompanionKey, csplogin::kReconciliationLabel, {kBa, kBc, kFa, body}));
  auto got = csplogin::VerifyReconciliation(kCompanionKey, r, kHash, kBa, kBc, kFa);

  csplogin::ReconciliationBody alone;
  bool valid = !cspwire::UnmarshalExact(body, alone) && !alone.Validate(kHash);
  Require(got.has_value() == valid, "reconciliation verdict differs from its body's rules");
  if (!got) return;

  const auto& b = *got;
  base::Result<base::Bytes> again;
  if (b.Status != csplogin::kReconciliationStatus2)
    again = csplogin::EncodeReconciliation(kCompanionKey, kHash, kBa, kBc, kFa, b.Status,
                                           b.EnrollmentID, b.ClientCommitNonce, b.ReceiptHash,
                                           b.AuthorizedReceipt);
  else if (b.DirectRetry)
    again = csplogin::EncodeDirectStatus2Reconciliation(kCompanionKey, kHash, kBa, kBc, kFa,
                                                        b.Status2Core);
  else
    again = csplogin::EncodeStatus2Reconciliation(kCompanionKey, kHash, kBa, kBc, kFa,
                                                  b.Status2Core, b.RetryCapabilitySHA256,
                                                  b.RetryRelease, b.RetryWaitingObservation);
  Require(again.has_value(), "accepted reconciliation cannot be written back");
  auto reread = csplogin::VerifyReconciliation(kCompanionKey, *again, kHash, kBa, kBc, kFa);
  Require(reread.has_value() && SameReconciliation(*reread, b),
          "accepted reconciliation written back as another value");
}

void Committed(base::ByteView body) {
  base::Bytes m = Wrap(body, Mac(kCompanionKey, csplogin::kCompanionCommittedLabel,
                                 {kBa, kBc, kFa, kR, kY, kKa, body}));
  auto got =
      csplogin::VerifyCompanionCommitted(kCompanionKey, m, kHash, kBa, kBc, kFa, kR, kY, kKa);
  if (!got) return;
  const auto& b = *got;
  csplogin::CommittedChannel channel{b.AttachmentID, b.ChannelSlotID, b.ChannelGeneration,
                                     b.ConsentRecordHash, b.EffectiveGrantDigest};
  auto again = csplogin::EncodeCompanionCommittedWithApplication(
      kCompanionKey, kHash, kBa, kBc, kFa, kR, kY, kKa, channel, b.ApplicationAdoptionTarget,
      b.ApplicationAdoptionTargetSHA256);
  Require(again.has_value() && *again == m, "accepted committed message not written back the same");
}

void Ready(base::ByteView message) {
  csplogin::ReadyMessage m;
  if (cspwire::UnmarshalExact(message, m)) {
    (void)csplogin::VerifyCompanionReady(kCompanionKey, message, kHash, kBa, kBc, kFa, kR);
    return;
  }
  m.MAC =
      base::NullableBytes(Mac(kCompanionKey, csplogin::kCompanionReadyLabel,
                              {kBa, kBc, kFa, kR, m.ConsentRecordHash, m.EffectiveGrantDigest}));
  base::Bytes y = cspwire::Marshal(m).value();
  auto got = csplogin::VerifyCompanionReady(kCompanionKey, y, kHash, kBa, kBc, kFa, kR);
  if (!got) return;
  auto again = csplogin::EncodeCompanionReady(kCompanionKey, kHash, kBa, kBc, kFa, kR,
                                              m.ConsentRecordHash, m.EffectiveGrantDigest);
  Require(again.has_value() && *again == y, "accepted ready message not written back the same");
}

void Confirmation(base::ByteView message) {
  csplogin::FinishedMessage m;
  if (cspwire::UnmarshalExact(message, m)) {
    (void)csplogin::VerifyAgentFinished(kAgentKey, message, kHash, kBa, kBc);
    (void)csplogin::VerifyAgentAck(kAgentKey, message, kHash, kBa, kBc, kFa, kR, kY);
    return;
  }
  m.MAC = base::NullableBytes(Mac(kAgentKey, csplogin::kAgentFinishedLabel, {kBa, kBc}));
  base::Bytes fa = cspwire::Marshal(m).value();
  bool finished = !csplogin::VerifyAgentFinished(kAgentKey, fa, kHash, kBa, kBc);
  Require(!finished || fa == csplogin::EncodeAgentFinished(kAgentKey, kHash, kBa, kBc).value(),
          "accepted finished message is not the encoder's");
  Require(!!csplogin::VerifyAgentAck(kAgentKey, fa, kHash, kBa, kBc, kFa, kR, kY),
          "finished MAC accepted as an ack");

  m.MAC = base::NullableBytes(Mac(kAgentKey, csplogin::kAgentAckLabel, {kBa, kBc, kFa, kR, kY}));
  base::Bytes ka = cspwire::Marshal(m).value();
  bool ack = !csplogin::VerifyAgentAck(kAgentKey, ka, kHash, kBa, kBc, kFa, kR, kY);
  Require(!ack || ka == csplogin::EncodeAgentAck(kAgentKey, kHash, kBa, kBc, kFa, kR, kY).value(),
          "accepted ack is not the encoder's");
  Require(!!csplogin::VerifyAgentFinished(kAgentKey, ka, kHash, kBa, kBc),
          "ack MAC accepted as a finished message");
}

// The body inside an encoded reconciliation or committed message.
base::Bytes BodyOf(const base::Bytes& message) {
  csplogin::AuthenticatedBody wrapper;
  Require(!cspwire::UnmarshalExact(message, wrapper), "encoder wrote an undecodable wrapper");
  return base::ToBytes(wrapper.Body.view());
}

// Valid messages of every kind, the largest at their bounds: a committed
// reconciliation with a 4096-byte receipt, relay status 2 with the 1024-byte
// core, 3072-byte release and 1024-byte observation, a committed message with
// a 512-byte application target.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using namespace csplogin;
  const base::Bytes id(32, 0x11), nonce(32, 0x22), receiptHash(32, 0x33), digest(32, 0x44);
  seeds.Add("reconciliation-neutral", 0,
            BodyOf(EncodeReconciliation(kCompanionKey, kHash, kBa, kBc, kFa, kReconciliationNeutral,
                                        {}, {}, {}, {})
                       .value()));
  seeds.Add(
      "reconciliation-committed", 0,
      BodyOf(EncodeReconciliation(kCompanionKey, kHash, kBa, kBc, kFa, kReconciliationCommitted, id,
                                  nonce, receiptHash, base::Bytes(kMaxAuthorizedReceipt, 0x55))
                 .value()));
  seeds.Add("reconciliation-direct-status2", 0,
            BodyOf(EncodeDirectStatus2Reconciliation(kCompanionKey, kHash, kBa, kBc, kFa,
                                                     base::Bytes(kMaxStatus2Core, 0x66))
                       .value()));
  seeds.Add("reconciliation-relay-status2", 0,
            BodyOf(EncodeStatus2Reconciliation(kCompanionKey, kHash, kBa, kBc, kFa,
                                               base::Bytes(kMaxStatus2Core, 0x66), digest,
                                               base::Bytes(kMaxRetryRelease, 0x77),
                                               base::Bytes(kMaxRetryWaitingObservation, 0x88))
                       .value()));
  CommittedChannel channel{id, nonce, 7, receiptHash, digest};
  base::Bytes target(kMaxApplicationAdoptionTarget, 0x99);
  auto targetDigest =
      csppostjoin::domainDigest(csppostjoin::kApplicationAdoptionTargetDomain, target);
  seeds.Add(
      "committed", 1,
      BodyOf(EncodeCompanionCommitted(kCompanionKey, kHash, kBa, kBc, kFa, kR, kY, kKa, channel)
                 .value()));
  seeds.Add("committed-application", 1,
            BodyOf(EncodeCompanionCommittedWithApplication(kCompanionKey, kHash, kBa, kBc, kFa, kR,
                                                           kY, kKa, channel, target, targetDigest)
                       .value()));
  seeds.Add(
      "ready", 2,
      EncodeCompanionReady(kCompanionKey, kHash, kBa, kBc, kFa, kR, receiptHash, digest).value());
  seeds.Add("finished", 3, EncodeAgentFinished(kAgentKey, kHash, kBa, kBc).value());
  seeds.Add("ack", 3, EncodeAgentAck(kAgentKey, kHash, kBa, kBc, kFa, kR, kY).value());
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  std::uint8_t pick = in.Byte();
  base::ByteView body = in.Rest();
  switch (pick % 5) {
    case 0:
      Reconciliation(body);
      break;
    case 1:
      Committed(body);
      break;
    case 2:
      Ready(body);
      break;
    case 3:
      Confirmation(body);
      break;
    case 4:
      (void)csplogin::VerifyBind(csplogin::kRoleController, body, kHash, kPublicKey);
      (void)csplogin::VerifyBind(csplogin::kRoleTarget, body, kHash, kPublicKey);
      break;
  }
  return 0;
}
