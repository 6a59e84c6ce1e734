#include "companion/cspvault/keys.h"

#include <algorithm>
#include <ostream>

#include "companion/cspvault/argon2id.h"
#include "companion/cspvault/errors.h"
#include "companion/cspvault/labels.h"

namespace cspvault {

using base::crypto::HashAlgorithm;

Keys::Keys(Keys&& other) noexcept
    : present_(std::exchange(other.present_, false)),
      master_(std::move(other.master_)),
      recordPRK_(std::move(other.recordPRK_)),
      head_(std::move(other.head_)),
      packageID_(other.packageID_) {
  base::Wipe(other.packageID_);
}

Keys& Keys::operator=(Keys&& other) noexcept {
  if (this != &other) {
    Close();
    present_ = std::exchange(other.present_, false);
    master_ = std::move(other.master_);
    recordPRK_ = std::move(other.recordPRK_);
    head_ = std::move(other.head_);
    packageID_ = other.packageID_;
    base::Wipe(other.packageID_);
  }
  return *this;
}

void Keys::Close() {
  master_.Clear();
  recordPRK_.Clear();
  head_.Clear();
  base::Wipe(packageID_);
  present_ = false;
}

base::Result<Keys> DeriveKeys(base::ByteView passphrase, const Header& header) {
  if (passphrase.empty() || header.Validate()) return base::Fail(ErrKDFInputs);

  // The derivation uses the format's constants; the header's copies were only
  // compared with them above.
  auto master = Argon2id(passphrase, header.MasterSalt.view(), kArgon2TimeCost, kArgon2MemoryKiB,
                         kArgon2Parallelism, 32);
  if (!master) return base::Fail(master.error());
  base::SecretBytes prk =
      base::crypto::HkdfExtract(HashAlgorithm::kSha256, header.PackageID.view(), master->view());
  base::Bytes info = base::Concat({labels::Bytes(labels::kHeadKey), header.PackageID.view()});
  auto head = base::crypto::HkdfExpand(HashAlgorithm::kSha256, prk.view(), info, 32);
  if (!head) return base::Fail(head.error());

  Keys keys;
  keys.master_ = std::move(*master);
  keys.recordPRK_ = std::move(prk);
  keys.head_ = std::move(*head);
  std::copy(header.PackageID.begin(), header.PackageID.end(), keys.packageID_.begin());
  keys.present_ = true;
  return keys;
}

base::Result<base::SecretBytes> Keys::RecordKey(const Purpose& purpose, base::ByteView recordID,
                                                std::uint64_t schemaVersion) const {
  if (!present_ || !purpose.Valid() || recordID.size() != kIDSize || schemaVersion == 0 ||
      schemaVersion > kMaxUnsigned63)
    return base::Fail(ErrRecordKeyInputs);
  std::array<std::uint8_t, 8> schema;
  for (int i = 0; i < 8; ++i) schema[i] = static_cast<std::uint8_t>(schemaVersion >> (56 - 8 * i));
  // The info names the record; it is built in wiped memory like the key itself.
  base::ByteView label = labels::Bytes(labels::kRecordKey);
  base::ByteView purposeText = base::AsBytes(purpose.text());
  base::SecretBytes info(label.size() + purposeText.size() + 1 + recordID.size() + schema.size());
  std::uint8_t* out = info.data();
  out = std::copy(label.begin(), label.end(), out);
  out = std::copy(purposeText.begin(), purposeText.end(), out);
  *out++ = 0;
  out = std::copy(recordID.begin(), recordID.end(), out);
  std::copy(schema.begin(), schema.end(), out);
  return base::crypto::HkdfExpand(HashAlgorithm::kSha256, recordPRK_.view(), info.view(), 32);
}

void PrintTo(const Keys& keys, std::ostream* os) {
  *os << (keys.present() ? "cspvault::Keys [redacted]" : "cspvault::Keys absent");
}

void PrintTo(const OpenedRecord& record, std::ostream* os) {
  *os << "cspvault::OpenedRecord " << record.AAD.Purpose.text() << " [redacted]";
}

Digest32 CommittedRecordDigest(base::ByteView encodedRecord) {
  return base::crypto::Sha256({labels::Bytes(labels::kCommittedRecord), encodedRecord});
}

Digest32 HeaderCheckRecordID(base::ByteView packageID) {
  return base::crypto::Sha256({labels::Bytes(labels::kHeaderCheckRecordID), packageID});
}

Digest32 ManifestRecordID(base::ByteView packageID) {
  return base::crypto::Sha256({labels::Bytes(labels::kManifestRecordID), packageID});
}

}  // namespace cspvault
