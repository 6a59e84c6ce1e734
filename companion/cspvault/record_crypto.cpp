// Sealing and opening of single records.
#include <algorithm>

#include "base/aead.h"
#include "base/ct.h"
#include "companion/cspvault/errors.h"
#include "companion/cspvault/keys.h"

namespace cspvault {
namespace {

base::Result<base::crypto::Aead> newGCM(base::ByteView key) {
  return base::crypto::Aead::New(base::crypto::AeadAlgorithm::kAes256Gcm, key);
}

}  // namespace

base::Result<SealedRecord> Keys::EncryptRecord(const RecordAAD& aad, base::ByteView plaintext,
                                               base::Random* random) const {
  if (!present_ || aad.Validate(packageID_) || plaintext.empty() ||
      plaintext.size() > kMaxPlaintextSize)
    return base::Fail(ErrRecordEncryptionInputs);
  auto aadBytes = cspwire::Marshal(aad);
  if (!aadBytes || aadBytes->empty() || aadBytes->size() > kMaxAADSize)
    return base::Fail(ErrRecordAADEncoding);

  auto key = RecordKey(aad.Purpose, aad.RecordID.view(), aad.SchemaVersion);
  if (!key) return base::Fail(key.error());
  auto gcm = newGCM(key->view());
  key->Clear();
  if (!gcm) return base::Fail(gcm.error());

  Record record;
  record.AAD = std::move(*aadBytes);
  base::Bytes& nonce = record.Nonce.mutable_bytes();
  nonce.resize(kNonceSize);
  (random ? *random : base::SystemRandom()).Fill(nonce);
  base::Bytes& sealed = record.Ciphertext.mutable_bytes();
  sealed.resize(plaintext.size() + base::crypto::kAeadTagSize);
  if (base::Error err = gcm->Seal(nonce, record.AAD.view(), plaintext, sealed)) {
    base::Wipe(sealed);
    return base::Fail(err);
  }
  auto encoded = cspwire::Marshal(record);
  base::Wipe(sealed);
  if (!encoded) return base::Fail(encoded.error());
  SealedRecord out;
  out.CommittedDigest = CommittedRecordDigest(*encoded);
  out.Encoded = std::move(*encoded);
  return out;
}

base::Result<OpenedRecord> Keys::DecryptRecord(base::ByteView encoded) const {
  Record record;
  if (!present_ || cspwire::UnmarshalExact(encoded, record) || record.AAD.IsNull() ||
      record.AAD.empty() || record.AAD.size() > kMaxAADSize || record.Nonce.IsNull() ||
      record.Nonce.size() != kNonceSize || record.Ciphertext.IsNull() ||
      record.Ciphertext.size() < kMinCiphertextSize ||
      record.Ciphertext.size() > kMaxCiphertextSize)
    return base::Fail(ErrRecordEncoding);

  OpenedRecord out;
  if (cspwire::UnmarshalExact(record.AAD.view(), out.AAD) || out.AAD.Validate(packageID_))
    return base::Fail(ErrRecordAAD);

  auto key = RecordKey(out.AAD.Purpose, out.AAD.RecordID.view(), out.AAD.SchemaVersion);
  if (!key) return base::Fail(key.error());
  auto gcm = newGCM(key->view());
  key->Clear();
  if (!gcm) return base::Fail(gcm.error());
  out.Plaintext = base::SecretBytes(record.Ciphertext.size() - base::crypto::kAeadTagSize);
  if (gcm->Open(record.Nonce.view(), record.AAD.view(), record.Ciphertext.view(),
                out.Plaintext.mutable_view()))
    return base::Fail(ErrRecordAuthentication);
  out.CommittedDigest = CommittedRecordDigest(encoded);
  return out;
}

}  // namespace cspvault
