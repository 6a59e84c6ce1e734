#include "companion/cspenroll/receipt.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/cspenroll/compare.h"
#include "companion/cspenroll/receipt_internal.h"
#include "companion/cspidentity/binding.h"

namespace cspenroll {

using base::ByteView;
using base::Error;

namespace {

base::crypto::Digest32 ReceiptHashOf(ByteView body, ByteView signature) {
  return base::crypto::Sha256({body, signature});
}

}  // namespace

void PrintTo(const SignedReceipt&, std::ostream* os) {
  *os << "cspenroll signed receipt [redacted]";
}
void PrintTo(const VerifiedReceipt&, std::ostream* os) {
  *os << "cspenroll verified receipt [redacted]";
}
void PrintTo(const AuthorizedReceipt&, std::ostream* os) {
  *os << "cspenroll::AuthorizedReceipt [redacted]";
}

namespace internal {

base::Result<SignedReceipt> SignEncodedBody(ByteView companionPrivateKey, ByteView encodedBody) {
  if (!cspidentity::ConsistentPrivateKey(companionPrivateKey)) return base::Fail(ErrReceiptInputs);
  if (encodedBody.size() < kMinReceiptBody || encodedBody.size() > kMaxReceiptBody)
    return base::Fail(ErrReceiptEncoding);
  auto signature = base::crypto::Ed25519Sign(
      companionPrivateKey, base::Concat({base::AsBytes(kReceiptLabel), encodedBody}));
  if (!signature) return base::Fail(ErrReceiptInputs);
  AuthorizedReceipt receipt;
  receipt.Body = base::NullableBytes(encodedBody);
  receipt.Signature = base::NullableBytes(ByteView(*signature));
  auto encoded = cspwire::Marshal(receipt);
  if (!encoded) return base::Fail(encoded.error());
  SignedReceipt out;
  out.Encoded = std::move(*encoded);
  out.ReceiptHash = ReceiptHashOf(encodedBody, *signature);
  return out;
}

}  // namespace internal

base::Result<SignedReceipt> SignAuthorizedReceipt(ByteView companionPrivateKey,
                                                  const AuthorizedReceiptBody& body) {
  if (body.Validate() || !cspidentity::ConsistentPrivateKey(companionPrivateKey))
    return base::Fail(ErrReceiptInputs);
  auto encodedBody = cspwire::Marshal(body);
  if (!encodedBody) return base::Fail(ErrReceiptEncoding);
  return internal::SignEncodedBody(companionPrivateKey, *encodedBody);
}

base::Result<VerifiedReceipt> VerifyAuthorizedReceipt(ByteView encodedReceipt,
                                                      ByteView companionPublicKey) {
  AuthorizedReceipt receipt;
  if (cspwire::UnmarshalExact(encodedReceipt, receipt) || receipt.Body.size() < kMinReceiptBody ||
      receipt.Body.size() > kMaxReceiptBody || receipt.Signature.size() != kSignatureSize ||
      companionPublicKey.size() != base::crypto::kEd25519PublicKeySize)
    return base::Fail(ErrReceipt);
  VerifiedReceipt out;
  if (cspwire::UnmarshalExact(receipt.Body, out.Body) || out.Body.Validate())
    return base::Fail(ErrReceipt);
  if (!base::crypto::Ed25519Verify(companionPublicKey,
                                   base::Concat({base::AsBytes(kReceiptLabel), receipt.Body}),
                                   receipt.Signature))
    return base::Fail(ErrReceipt);
  out.ReceiptHash = ReceiptHashOf(receipt.Body, receipt.Signature);
  return out;
}

base::crypto::Digest32 AuthorizedAckMAC(ByteView macKey, ByteView transcriptHash,
                                        ByteView receiptHash) {
  return base::crypto::HmacSha256(macKey, {base::AsBytes(kAckLabel), transcriptHash, receiptHash});
}

Error VerifyAuthorizedAck(ByteView encodedAck, ByteView transcriptHash, ByteView receiptHash,
                          ByteView macKey) {
  AgentAuthorizedAck ack;
  if (cspwire::UnmarshalExact(encodedAck, ack) || !internal::HeaderOK(ack, kKindAck) ||
      !internal::Same(ack.TranscriptHash, transcriptHash) ||
      !internal::Same(ack.ReceiptHash, receiptHash) || ack.MAC.size() != kAckMACSize ||
      macKey.size() != kAckMACSize || base::crypto::IsAllZero(macKey))
    return ErrAck;
  auto mac = AuthorizedAckMAC(macKey, transcriptHash, receiptHash);
  bool equal = base::crypto::ConstantTimeEqual(mac, ack.MAC);
  base::Wipe(base::MutableByteView(mac));
  return equal ? Error() : ErrAckMAC;
}

}  // namespace cspenroll
