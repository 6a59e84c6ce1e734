#include "companion/cspcompanionrecords/connection_receipt_signer.h"

#include <string>

namespace cspcompanionrecords {
namespace {

// True when `message` begins with `label` and one zero byte.
bool labelled(base::ByteView message, std::string_view label) {
  if (message.size() < label.size() + 1) return false;
  return base::AsString(message.first(label.size())) == label && message[label.size()] == 0;
}

}  // namespace

base::Result<base::Bytes> connectionReceiptCallbackSigner::Sign(
    base::Reader*, base::ByteView message, cspconnectionreceipt::SignOptions options) {
  if (!sign_ || options.PreHashed) return base::Fail(ErrConnectionReceiptSignatureRequest);
  std::string_view purpose;
  if (labelled(message, cspconnectionreceipt::kStartLabel)) {
    purpose = kConnectionReceiptStartPurpose;
  } else if (labelled(message, cspconnectionreceipt::kEndLabel)) {
    purpose = kConnectionReceiptEndPurpose;
  } else {
    return base::Fail(ErrConnectionReceiptSignatureDomain);
  }
  const base::Bytes copy(message.begin(), message.end());
  return sign_(purpose, copy);
}

}  // namespace cspcompanionrecords
