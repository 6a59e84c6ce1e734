#include "companion/cspwire/secure_record.h"

#include <algorithm>

namespace cspwire {
namespace {

const base::Error ErrHeader = base::Error::Fixed("invalid link_login_v1 secure header");
const base::Error ErrHashSize =
    base::Error::Fixed("link_login_v1 transcript hash must be 64 bytes");
const base::Error ErrTruncated = base::Error::Fixed("truncated link_login_v1 secure payload");
const base::Error ErrLength = base::Error::Fixed("link_login_v1 secure payload length rejected");

void PutBE(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t GetBE(const std::uint8_t* in, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | in[i];
  return v;
}

void WriteHeader(const LoginSecureHeader& h, std::uint8_t* out) {
  out[0] = h.Version;
  std::copy(h.ChannelID.begin(), h.ChannelID.end(), out + 1);
  out[33] = h.Direction;
  PutBE(out + 34, h.NoncePrefix, 4);
  PutBE(out + 38, h.Sequence, 8);
  PutBE(out + 46, h.CiphertextLength, 4);
}

}  // namespace

base::Error LoginSecureHeader::Validate() const {
  if (Version != 1 || Direction > 1 || NoncePrefix != 0 || Sequence > kMaxSecureSequence ||
      CiphertextLength < kMinCiphertextLength || CiphertextLength > kMaxCiphertextLength)
    return ErrHeader;
  return base::Error();
}

base::Result<SecureHeaderBytes> LoginSecureHeader::MarshalBinary() const {
  if (base::Error err = Validate()) return base::Fail(err);
  SecureHeaderBytes out;
  WriteHeader(*this, out.data());
  return out;
}

base::Result<SecureNonce> LoginSecureHeader::Nonce() const {
  if (base::Error err = Validate()) return base::Fail(err);
  SecureNonce out;
  PutBE(out.data(), NoncePrefix, 4);
  PutBE(out.data() + 4, Sequence, 8);
  return out;
}

base::Result<SecureAD> LoginSecureAD(base::ByteView transcriptHash,
                                     const LoginSecureHeader& header) {
  if (transcriptHash.size() != kTranscriptHashSize) return base::Fail(ErrHashSize);
  if (base::Error err = header.Validate()) return base::Fail(err);
  SecureAD out;
  out[0] = 0x36;
  PutBE(out.data() + 1, kSecureHeaderSize + header.CiphertextLength, 4);
  WriteHeader(header, out.data() + 5);
  std::copy(transcriptHash.begin(), transcriptHash.end(), out.begin() + 5 + kSecureHeaderSize);
  return out;
}

base::Result<base::Bytes> EncodeLoginSecurePayload(const LoginSecureHeader& header,
                                                   base::ByteView ciphertext) {
  if (ciphertext.size() > kMaxCiphertextLength) return base::Fail(ErrHeader);
  LoginSecureHeader h = header;
  h.CiphertextLength = static_cast<std::uint32_t>(ciphertext.size());
  if (base::Error err = h.Validate()) return base::Fail(err);
  base::Bytes out(kSecureHeaderSize + ciphertext.size());
  WriteHeader(h, out.data());
  std::copy(ciphertext.begin(), ciphertext.end(), out.begin() + kSecureHeaderSize);
  return out;
}

base::Result<SecurePayloadView> ParseLoginSecurePayload(base::ByteView payload) {
  if (payload.size() < kSecureHeaderSize) return base::Fail(ErrTruncated);
  SecurePayloadView out;
  const std::uint8_t* p = payload.data();
  out.header.Version = p[0];
  std::copy(p + 1, p + 33, out.header.ChannelID.begin());
  out.header.Direction = p[33];
  out.header.NoncePrefix = static_cast<std::uint32_t>(GetBE(p + 34, 4));
  out.header.Sequence = GetBE(p + 38, 8);
  out.header.CiphertextLength = static_cast<std::uint32_t>(GetBE(p + 46, 4));
  if (out.header.Validate() ||
      payload.size() != kSecureHeaderSize + std::size_t(out.header.CiphertextLength))
    return base::Fail(ErrLength);
  out.ciphertext = payload.subspan(kSecureHeaderSize);
  return out;
}

base::Result<DecodedSecurePayload> DecodeLoginSecurePayload(base::ByteView payload) {
  auto view = ParseLoginSecurePayload(payload);
  if (!view) return base::Fail(view.error());
  return DecodedSecurePayload{view->header,
                              base::Bytes(view->ciphertext.begin(), view->ciphertext.end())};
}

}  // namespace cspwire
