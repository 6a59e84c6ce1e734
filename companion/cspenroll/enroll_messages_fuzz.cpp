// The enrollment messages against a real chain of peer records (one without and
// one with a route set), structure-aware: the first byte picks the message and
// the chain, the rest is the message. Where a check sits behind a hash or a
// signature, the target makes them itself under the chain's fixed keys:
//   - a nested binding record goes into the chain's upload with its hash, so
//     the upload's binding check and the record's own rules run on it; an
//     accepted record is exactly the bytes sent and passes its own check;
//   - a receipt body is signed with the companion's key: the receipt is
//     accepted exactly when the body alone decodes and validates, and its hash
//     is SHA-256 of body and signature;
//   - an acknowledgement gets the MAC of the hashes it names: accepted only
//     when it names the chain's transcript and receipt;
//   - a consent the companion accepts is accepted by the agent too.
#include <cstddef>
#include <cstdint>

#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "companion/cspenroll/cspenroll.h"
#include "companion/cspenroll/receipt_internal.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "testkit/enroll_chain.h"

namespace {

using fuzzsupport::Require;
using namespace cspenroll;
using testkit::EnrollChain;

const EnrollChain& Chain(bool withRouteSet) {
  static const EnrollChain plain;
  static const EnrollChain routed(base::Bytes(kMaxRouteSet, 0x52));
  return withRouteSet ? routed : plain;
}

bool HasRouteSet(const EnrollChain& c) { return !c.consent.RouteSet.empty(); }

void Consent(const EnrollChain& c, base::ByteView m) {
  EnrollmentConsent consent;
  if (cspwire::UnmarshalExact(m, consent)) return;
  bool accepted = !consent.Validate(c.binding);
  (void)consent.ValidateRouteSetProfile(true);
  (void)consent.ValidateRouteSetProfile(false);
  if (!accepted) return;
  base::ScriptedRandom random(base::Bytes(64, 0x5C));
  testkit::EnrollAgent agent(base::AsBytes("password"), c.agent, c.companion, c.transcript,
                             c.ackKey, random);
  if (consent.TranscriptHash.view().size() == c.transcript.size() &&
      std::ranges::equal(consent.TranscriptHash.view(), c.transcript))
    Require(!agent.ReadConsent(m), "consent the companion accepts refused by the agent");
}

void NestedBindingRecord(const EnrollChain& c, base::ByteView encoded) {
  RegistrationUpload upload = c.upload;
  upload.BindingRecord = base::NullableBytes(encoded);
  auto hash = base::crypto::Sha256(encoded);
  upload.BindingRecordHash = base::NullableBytes(base::ByteView(hash));
  auto record = upload.Validate(c.consent, c.request, c.response);
  if (!record) return;
  auto again = cspwire::Marshal(*record);
  Require(again && std::ranges::equal(*again, encoded), "accepted record is not the bytes sent");
  Require(!record->Validate(c.consent), "upload accepted a record its own check refuses");
  (void)upload.ValidateRouteSetProfile(c.consent, *record, HasRouteSet(c));
}

void Receipt(const EnrollChain& c, base::ByteView body) {
  auto signed_ = internal::SignEncodedBody(c.fx.companionKey.privateKey.view(), body);
  if (!signed_) {
    Require(body.empty() || body.size() > kMaxReceiptBody, "signing refused a bounded body");
    return;
  }
  auto verified = VerifyAuthorizedReceipt(signed_->Encoded, c.fx.companionKey.publicKey);
  AuthorizedReceiptBody alone;
  bool valid = !cspwire::UnmarshalExact(body, alone) && !alone.Validate();
  Require(verified.has_value() == valid, "receipt verdict differs from its body's rules");
  if (!verified) return;
  Require(verified->ReceiptHash == signed_->ReceiptHash, "receipt hashes differ");
  (void)verified->Body.ValidateRouteSetProfile(c.consent.RouteSetSHA256, HasRouteSet(c));
  Require(!VerifyAuthorizedReceipt(signed_->Encoded, c.fx.otherKey.publicKey),
          "receipt accepted under another key");
}

void Ack(const EnrollChain& c, base::ByteView m) {
  AgentAuthorizedAck ack;
  if (cspwire::UnmarshalExact(m, ack)) return;
  const base::Bytes receiptHash(32, 0x7E);
  auto mac = AuthorizedAckMAC(c.ackKey, ack.TranscriptHash, ack.ReceiptHash);
  ack.MAC = base::NullableBytes(base::ByteView(mac));
  auto encoded = cspwire::Marshal(ack).value();
  if (VerifyAuthorizedAck(encoded, c.transcript, receiptHash, c.ackKey)) return;
  Require(std::ranges::equal(ack.TranscriptHash.view(), c.transcript) &&
              std::ranges::equal(ack.ReceiptHash.view(), receiptHash),
          "acknowledgement accepted for other hashes");
  Require(!!VerifyAuthorizedAck(encoded, c.transcript, receiptHash, base::Bytes(32, 0)),
          "acknowledgement accepted under the wiped key");
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  for (bool routed : {false, true}) {
    const auto& c = Chain(routed);
    std::string suffix = routed ? "-routed" : "";
    std::uint8_t chain = routed ? 0x80 : 0;
    seeds.Add("consent" + suffix, chain | 0, cspwire::Marshal(c.consent).value());
    seeds.Add("request" + suffix, chain | 1, cspwire::Marshal(c.request).value());
    seeds.Add("response" + suffix, chain | 2, cspwire::Marshal(c.response).value());
    seeds.Add("binding-record" + suffix, chain | 3, c.upload.BindingRecord.view());
    seeds.Add("upload" + suffix, chain | 4, cspwire::Marshal(c.upload).value());
    seeds.Add("receipt-body" + suffix, chain | 5, cspwire::Marshal(c.body).value());
    AgentAuthorizedAck ack;
    SetHeader(ack, kKindAck);
    ack.TranscriptHash = base::NullableBytes(c.transcript);
    ack.ReceiptHash = base::NullableBytes(base::Bytes(32, 0x7E));
    ack.MAC = base::NullableBytes(base::Bytes(32, 0));
    seeds.Add("ack" + suffix, chain | 6, cspwire::Marshal(ack).value());
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  std::uint8_t pick = in.Byte();
  const EnrollChain& c = Chain(pick & 0x80);
  base::ByteView m = in.Rest();
  switch ((pick & 0x7F) % 7) {
    case 0:
      Consent(c, m);
      break;
    case 1: {
      RegistrationRequest request;
      if (!cspwire::UnmarshalExact(m, request)) (void)request.Validate(c.consent);
      break;
    }
    case 2: {
      RegistrationResponse response;
      if (!cspwire::UnmarshalExact(m, response)) {
        (void)response.Validate(c.request);
        (void)response.ValidateRouteSetProfile(c.consent, HasRouteSet(c));
      }
      break;
    }
    case 3:
      NestedBindingRecord(c, m);
      break;
    case 4: {
      RegistrationUpload upload;
      if (cspwire::UnmarshalExact(m, upload)) break;
      if (auto record = upload.Validate(c.consent, c.request, c.response))
        (void)upload.ValidateRouteSetProfile(c.consent, *record, HasRouteSet(c));
      break;
    }
    case 5:
      Receipt(c, m);
      break;
    case 6:
      Ack(c, m);
      break;
  }
  return 0;
}
