// The header check record: proves at open that the passphrase is right and that
// the header file is the one the vault was created with.
#include "base/ct.h"
#include "companion/cspvault/errors.h"
#include "companion/cspvault/keys.h"

namespace cspvault {
namespace {

base::NullableBytes Copy(base::ByteView v) { return base::NullableBytes(v); }

}  // namespace

base::Result<SealedRecord> Keys::EncryptHeaderCheck(base::ByteView headerBytes,
                                                    std::uint64_t createdAtMS,
                                                    base::Random* random) const {
  auto header = DecodeHeader(headerBytes);
  if (!header || !present_ ||
      !base::crypto::ConstantTimeEqual(header->PackageID.view(), packageID_))
    return base::Fail(ErrHeaderCheckInputs);

  HeaderCheckPlaintext plain;
  plain.Domain = std::string(kHeaderCheckDomain);
  plain.HeaderSHA256 = Copy(base::crypto::Sha256(headerBytes));
  plain.PackageID = header->PackageID;
  auto encoded = cspwire::Marshal(plain);
  if (!encoded) return base::Fail(encoded.error());

  RecordAAD aad;
  aad.Domain = std::string(kRecordDomain);
  aad.Version = 1;
  aad.PackageID = header->PackageID;
  aad.RecordID = Copy(HeaderCheckRecordID(header->PackageID.view()));
  aad.Purpose = kPurposeHeaderCheck;
  aad.SchemaVersion = kHeaderCheckSchemaVersion;
  aad.RecordGeneration = 1;
  aad.PreviousDigest = base::Bytes(kDigestSize, 0);
  aad.CreatedAtMS = createdAtMS;
  auto sealed = EncryptRecord(aad, *encoded, random);
  base::Wipe(*encoded);
  return sealed;
}

base::Error Keys::VerifyHeaderCheck(base::ByteView headerBytes, base::ByteView checkRecord) const {
  auto header = DecodeHeader(headerBytes);
  if (!header || !present_ ||
      !base::crypto::ConstantTimeEqual(header->PackageID.view(), packageID_))
    return ErrHeaderCheckInputs;

  auto opened = DecryptRecord(checkRecord);
  if (!opened) return ErrPassphraseOrHeaderCheck;

  const RecordAAD& aad = opened->AAD;
  Digest32 expectedID = HeaderCheckRecordID(header->PackageID.view());
  if (aad.Purpose != kPurposeHeaderCheck || aad.SchemaVersion != kHeaderCheckSchemaVersion ||
      aad.RecordGeneration != 1 ||
      !base::crypto::ConstantTimeEqual(aad.RecordID.view(), expectedID) ||
      aad.PreviousDigest.size() != kDigestSize ||
      !base::crypto::IsAllZero(aad.PreviousDigest.view()))
    return ErrHeaderCheckMetadata;

  HeaderCheckPlaintext plain;
  if (cspwire::UnmarshalExact(opened->Plaintext.view(), plain) ||
      plain.Domain != kHeaderCheckDomain || plain.HeaderSHA256.IsNull() ||
      plain.HeaderSHA256.size() != kDigestSize || plain.PackageID.IsNull() ||
      !base::crypto::ConstantTimeEqual(plain.PackageID.view(), header->PackageID.view()))
    return ErrHeaderCheckPlaintext;

  if (!base::crypto::ConstantTimeEqual(base::crypto::Sha256(headerBytes),
                                       plain.HeaderSHA256.view()))
    return ErrHeaderSubstitution;
  return base::Error();
}

}  // namespace cspvault
