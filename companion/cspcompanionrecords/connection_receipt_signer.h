// The signer of a channel's connection receipt: the companion's public key
// and the host's signing callback, which holds the private key and signs
// for one named purpose.
//
// Sign names the purpose from the message's label: a message that begins
// with "QS connection receipt start v1" and a zero byte is signed for
// "connection_receipt_start_v1", one beginning with "QS connection receipt
// end v1" and a zero byte for "connection_receipt_end_v1"; no other message
// is handed to the callback. The callback gets a copy of the whole message
// and its signature or error comes back unchanged. Safe from any thread as
// far as the callback is.
#pragma once

#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectionreceipt/receipt.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrConnectionReceiptSignatureRequest{
    "connection receipt signature request rejected"};
inline const base::FixedError ErrConnectionReceiptSignatureDomain{
    "connection receipt signature domain rejected"};

inline constexpr std::string_view kConnectionReceiptStartPurpose = "connection_receipt_start_v1";
inline constexpr std::string_view kConnectionReceiptEndPurpose = "connection_receipt_end_v1";

// Signs `message` for `purpose`; the key stays with the callback's owner.
using ConnectionReceiptSignCallback =
    std::function<base::Result<base::Bytes>(std::string_view purpose, base::ByteView message)>;

class connectionReceiptCallbackSigner final : public cspconnectionreceipt::Signer {
 public:
  connectionReceiptCallbackSigner(base::Bytes publicKey, ConnectionReceiptSignCallback sign)
      : publicKey_(std::move(publicKey)), sign_(std::move(sign)) {}

  // A copy of the public key.
  base::Bytes Public() const override { return publicKey_; }
  // ErrConnectionReceiptSignatureRequest without a callback or for a
  // pre-hashed request; ErrConnectionReceiptSignatureDomain for a message of
  // neither label; otherwise the callback's answer. `random` is not used.
  base::Result<base::Bytes> Sign(base::Reader* random, base::ByteView message,
                                 cspconnectionreceipt::SignOptions options) override;

 private:
  const base::Bytes publicKey_;
  const ConnectionReceiptSignCallback sign_;
};

}  // namespace cspcompanionrecords
