// The pieces together: a vault laid out on disk as creation does it, then read
// back through the names and chains alone.
#include <gtest/gtest.h>

#include "companion/cspvault/errors.h"
#include "companion/cspvault/filenames.h"
#include "companion/cspvault/keys.h"
#include "companion/cspvault/root.h"
#include "companion/cspvault/vault_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspvault {
namespace {

using namespace testing_util;

TEST(VaultLayout, CreatedVaultReadsBackThroughItsChains) {
  platform::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  pathVaultRootIO io(scratch / "vault");
  ASSERT_FALSE(io.initialize());
  auto lock = io.lock();
  ASSERT_TRUE(lock);
  const Keys& k = SharedKeys();
  base::Bytes zero(32, 0);

  base::Bytes header = Encode(ValidHeader());
  ASSERT_FALSE(io.publishImmutable("", kHeaderFileName, header));
  auto check = k.EncryptHeaderCheck(header, ValidHeader().CreatedAtMS);
  ASSERT_TRUE(check);
  auto checkName = recordFileName(HeaderCheckRecordID(k.packageID()), 1, check->CommittedDigest);
  ASSERT_TRUE(checkName) << checkName.error();
  ASSERT_FALSE(io.publishImmutable("records", *checkName, check->Encoded));

  ManifestPlaintext m;
  m.Domain = std::string(kManifestDomain);
  m.PackageID = base::NullableBytes(k.packageID());
  m.TransactionGeneration = 1;
  m.PreviousHeadDigest = zero;
  m.Entries = std::vector<ManifestEntry>{};
  m.Tombstones = std::vector<Tombstone>{};
  m.CommittedAtMS = ValidHeader().CreatedAtMS;
  auto manifest = k.EncryptManifest(m, zero);
  ASSERT_TRUE(manifest);
  ASSERT_FALSE(io.publishImmutable("manifests",
                                   ASSERT_VALUE(manifestFileName(1, manifest->CommittedDigest)),
                                   manifest->Encoded));
  HeadBody body{std::string(kHeadDomain),
                base::NullableBytes(k.packageID()),
                1,
                base::NullableBytes(manifest->CommittedDigest),
                zero,
                m.CommittedAtMS};
  auto head = k.SignHead(body);
  ASSERT_TRUE(head);
  ASSERT_FALSE(io.replaceHead(kHeadFileName, head->Encoded));

  // Open: header, header check, head, then the manifest the head names.
  auto headerBack = io.readRegular("", kHeaderFileName, kMaxHeaderFileSize);
  ASSERT_TRUE(headerBack);
  auto records = io.listRegular("records");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  auto parsed = parseRecordFileName(records->front());
  ASSERT_TRUE(parsed);
  auto checkBack = io.readRegular("records", records->front(), kMaxRecordFileSize);
  ASSERT_TRUE(checkBack);
  EXPECT_EQ(CommittedRecordDigest(*checkBack), parsed->CommittedDigest);
  EXPECT_FALSE(k.VerifyHeaderCheck(*headerBack, *checkBack));

  auto headBack = io.readRegular("heads", kHeadFileName, kMaxHeadFileSize);
  ASSERT_TRUE(headBack);
  auto verified = k.VerifyHead(*headBack);
  ASSERT_TRUE(verified) << verified.error();
  auto manifests = io.listRegular("manifests");
  ASSERT_TRUE(manifests);
  ASSERT_EQ(manifests->size(), 1u);
  auto manifestName = parseManifestFileName(manifests->front());
  ASSERT_TRUE(manifestName);
  EXPECT_EQ(base::ToHex(manifestName->CommittedDigest),
            base::ToHex(verified->Body.ManifestDigest.view()));
  auto manifestBack = io.readRegular("manifests", manifests->front(), kMaxRecordFileSize);
  ASSERT_TRUE(manifestBack);
  auto opened = k.DecryptManifest(*manifestBack, verified->Body.TransactionGeneration,
                                  verified->Body.ManifestDigest.view(), zero);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->Entries.has_value() && opened->Entries->empty());
  EXPECT_FALSE((*lock)->Close());
}

}  // namespace
}  // namespace cspvault
