// Sealing and opening of manifest records.
#include "base/ct.h"
#include "companion/cspvault/errors.h"
#include "companion/cspvault/keys.h"

namespace cspvault {

base::Result<SealedRecord> Keys::EncryptManifest(const ManifestPlaintext& plaintext,
                                                 base::ByteView previousManifestDigest,
                                                 base::Random* random) const {
  if (!present_ || plaintext.Validate(packageID_) || previousManifestDigest.size() != kDigestSize)
    return base::Fail(ErrManifestInputs);
  auto encoded = cspwire::Marshal(plaintext);
  if (!encoded) return base::Fail(encoded.error());

  RecordAAD aad;
  aad.Domain = std::string(kRecordDomain);
  aad.Version = 1;
  aad.PackageID = base::NullableBytes(packageID());
  aad.RecordID = base::NullableBytes(ManifestRecordID(packageID()));
  aad.Purpose = kPurposeManifest;
  aad.SchemaVersion = kManifestSchemaVersion;
  aad.RecordGeneration = plaintext.TransactionGeneration;
  aad.PreviousDigest = base::NullableBytes(previousManifestDigest);
  aad.CreatedAtMS = plaintext.CommittedAtMS;
  auto sealed = EncryptRecord(aad, *encoded, random);
  base::Wipe(*encoded);
  return sealed;
}

base::Result<ManifestPlaintext> Keys::DecryptManifest(base::ByteView encoded,
                                                      std::uint64_t generation,
                                                      base::ByteView expectedCommittedDigest,
                                                      base::ByteView expectedPreviousDigest) const {
  if (expectedCommittedDigest.size() != kDigestSize || expectedPreviousDigest.size() != kDigestSize)
    return base::Fail(ErrManifestExpectations);
  auto opened = DecryptRecord(encoded);
  if (!opened) return base::Fail(opened.error());

  const RecordAAD& aad = opened->AAD;
  if (!base::crypto::ConstantTimeEqual(opened->CommittedDigest, expectedCommittedDigest) ||
      aad.Purpose != kPurposeManifest || aad.SchemaVersion != kManifestSchemaVersion ||
      aad.RecordGeneration != generation ||
      !base::crypto::ConstantTimeEqual(aad.RecordID.view(), ManifestRecordID(packageID())) ||
      !base::crypto::ConstantTimeEqual(aad.PreviousDigest.view(), expectedPreviousDigest))
    return base::Fail(ErrManifestRecordMetadata);

  ManifestPlaintext plain;
  if (unmarshalVaultManifestExact(opened->Plaintext.view(), &plain) ||
      plain.Validate(packageID()) || plain.TransactionGeneration != generation)
    return base::Fail(ErrManifestPlaintext);
  return plain;
}

}  // namespace cspvault
