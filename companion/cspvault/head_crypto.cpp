// MAC and digest of the vault head.
#include "base/ct.h"
#include "companion/cspvault/errors.h"
#include "companion/cspvault/keys.h"
#include "companion/cspvault/labels.h"

namespace cspvault {
namespace {

Digest32 HeadDigest(base::ByteView body, base::ByteView mac) {
  return base::crypto::Sha256({labels::Bytes(labels::kHeadDigest), body, mac});
}

}  // namespace

base::Result<SignedHead> Keys::SignHead(const HeadBody& body) const {
  if (!present_ || validateHeadBody(body, packageID_)) return base::Fail(ErrHeadInputs);
  auto encodedBody = cspwire::Marshal(body);
  if (!encodedBody || encodedBody->empty() || encodedBody->size() > kMaxHeadBodySize)
    return base::Fail(ErrHeadBodyEncoding);

  Head head;
  head.Body = std::move(*encodedBody);
  Digest32 mac =
      base::crypto::HmacSha256(head_.view(), {labels::Bytes(labels::kHeadMAC), head.Body.view()});
  head.MAC = base::NullableBytes(mac);
  SignedHead out;
  out.HeadDigest = HeadDigest(head.Body.view(), mac);
  base::Wipe(mac);
  auto encoded = cspwire::Marshal(head);
  base::Wipe(head.MAC.mutable_bytes());
  if (!encoded) return base::Fail(encoded.error());
  out.Encoded = std::move(*encoded);
  return out;
}

base::Result<VerifiedHead> Keys::VerifyHead(base::ByteView encoded) const {
  Head head;
  if (!present_ || cspwire::UnmarshalExact(encoded, head) || head.Body.IsNull() ||
      head.Body.empty() || head.Body.size() > kMaxHeadBodySize || head.MAC.IsNull() ||
      head.MAC.size() != kHeadMACSize)
    return base::Fail(ErrHeadEncoding);

  VerifiedHead out;
  if (cspwire::UnmarshalExact(head.Body.view(), out.Body) || validateHeadBody(out.Body, packageID_))
    return base::Fail(ErrHeadBody);

  Digest32 mac =
      base::crypto::HmacSha256(head_.view(), {labels::Bytes(labels::kHeadMAC), head.Body.view()});
  bool match = base::crypto::ConstantTimeEqual(mac, head.MAC.view());
  base::Wipe(mac);
  if (!match) return base::Fail(ErrHeadMAC);
  out.HeadDigest = HeadDigest(head.Body.view(), head.MAC.view());
  return out;
}

}  // namespace cspvault
