// A vault our store wrote, read by an independent reader (testdata/
// vault_reader.py, written from the format's description on
// python3-cryptography, python3-cbor2 and python3-argon2): a label, key
// derivation, AAD or MAC that our writer and reader got wrong alike cannot
// pass here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "companion/cspvault/store_testing.h"
#include "testkit/python_peer.h"

namespace cspvault {
namespace {

using namespace store_testing;

const std::string kScript =
    std::string(QS_SOURCE_ROOT) + "/companion/cspvault/testdata/vault_reader.py";
const RecordID kA = ID(0xa1);
const RecordID kB = ID(0xb2);
const RecordID kC = ID(0xc3);

// The reader's output lines and its exit status.
std::pair<std::vector<std::string>, int> RunReader(const std::string& root,
                                                   std::string_view passphrase) {
  std::string input = root + ".passphrase";
  std::ofstream(input) << passphrase;
  std::string command =
      std::string(testkit::kPython3) + " " + kScript + " '" + root + "' < '" + input + "'";
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {lines, -1};
  char line[200000];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return {lines, ::pclose(pipe)};
}

std::string Hex(base::ByteView b) { return base::ToHex(b); }

class VaultReader : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_PYTHON3("cbor2", "cryptography", "argon2");
    ASSERT_FALSE(scratch.path().empty());
  }
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
};

TEST_F(VaultReader, ReadsWhatTheStoreWrote) {
  auto store =
      Store::Create(root, kPassphrase, base::WallTime::FromUnixMillis(1700000000000), kNoWords);
  ASSERT_TRUE(store) << store.error();
  ASSERT_FALSE(store->Commit(
      Tx(Puts(MakePut(kA, "alpha"), MakePut(kB, "beta", "audit_log", 3), MakePut(kC, "gamma")))));
  ASSERT_FALSE(store->Commit(Tx(Puts(MakePut(kA, "alpha two")), {kC})));
  std::vector<std::string> want = {
      "package_id " + Hex(store->Header().PackageID),
      "generation 3",
      "manifest_digest " + Hex(store->ManifestDigest()),
      "head_digest " + Hex(store->HeadDigest()),
      "record " + Hex(kA) + " settings 1 2 " + Hex(base::AsBytes("alpha two")),
      "record " + Hex(kB) + " audit_log 3 1 " + Hex(base::AsBytes("beta")),
      "tombstone " + Hex(kC) + " 3 settings",
      "ok",
  };
  ASSERT_FALSE(store->Close());

  auto [lines, status] = RunReader(root, kPassphrase);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, want);

  // The reader checks, too: a wrong passphrase and a changed record refuse.
  auto [wrong, wrongStatus] = RunReader(root, "another horse battery staple");
  EXPECT_NE(wrongStatus, 0);
  EXPECT_EQ(wrong, std::vector<std::string>{"error: header check does not authenticate"});
  std::string a;
  for (const std::string& name : Names(root + "/records"))
    if (name.starts_with(Hex(kA) + "-2-")) a = root + "/records/" + name;
  ASSERT_FALSE(a.empty());
  std::string bytes = ReadFile(a);
  bytes[bytes.size() - 3] ^= 1;
  WriteFile(a, bytes);
  auto [changed, changedStatus] = RunReader(root, kPassphrase);
  EXPECT_NE(changedStatus, 0);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].ends_with(" digest")) << changed[0];
}

}  // namespace
}  // namespace cspvault
