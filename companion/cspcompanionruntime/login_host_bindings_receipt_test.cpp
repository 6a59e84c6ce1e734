// The connection receipts of the Login host's own bindings: the receipt
// callback's refusals, a chosen receipt written by a committed channel and
// verified by OpenSSL under the companion's key, and the receipt signer.
#include "companion/cspcompanionruntime/login_host_bindings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings_scene_test.h"
#include "companion/cspconnectionreceipt/receipt_testing.h"
#include "companion/cspcustomeraccess/local_session.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime::login_host_bindings_test {
namespace {

// The receipt callback refuses a session without the receipt wish, a host
// without a receipt directory and an ended context, before any look-up.
TEST_F(LoginHostBindingsTest, TheReceiptCallbackNeedsAChosenReceiptADirectoryAndALiveContext) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  platform::ScratchDir scratch;
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  struct row {
    const char* name;
    bool receipt;
    bool directory;
    bool endedContext;
  };
  const std::vector<row> rows = {
      {"no receipt chosen", false, true, false},
      {"no directory", true, false, false},
      {"an ended context", true, true, true},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto c = Config();
    if (w.directory) c.ConnectionReceiptDirectory = scratch.path() + "/receipts";
    auto host = Host(std::move(c));
    ASSERT_TRUE(host);
    auto hooks = NewLoginHostBindings()->hooks(*host);
    ASSERT_TRUE(hooks.ConnectionReceipt);
    cspcustomeraccess::LocalSession session{{true, "view"}, "ABCDE-23456", w.receipt};
    EXPECT_RESULT_ERROR(
        hooks.ConnectionReceipt(w.endedContext ? ended.ctx : base::Context::Background(),
                                attachsupervisor::CommittedApplicationBinding{}, session),
        ErrSelectedReceiptUnavailable);
    host->closeRuntime();
  }
}

// A Login whose person chose a receipt: the channel writes it into the
// host's directory, signed with the companion's key, and OpenSSL verifies
// both blocks under that key.
TEST_F(LoginHostBindingsTest, AChosenReceiptIsWrittenAndVerifiesWithTheCompanionKey) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  platform::ScratchDir scratch;
  const std::string directory = scratch.path() + "/receipts";
  auto c = Config();
  c.ConnectionReceiptDirectory = directory;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  person p(true, true, "view", true);
  auto done = LogIn(*host, p.Consent(), 0x10);
  ASSERT_TRUE(done.committed) << done.run;
  EXPECT_FALSE(done.run) << done.run;

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = cspconnectionreceipt::testing::ReadWhole(files[0]);
  const std::string key = "\"signer_public_key_ed25519\": \"" +
                          base::EncodeBase64url(base::ByteView(e.fx.companionKey.publicKey)) + "\"";
  EXPECT_NE(text.find(key), std::string::npos) << "not signed by the companion's key:\n" << text;
  auto checked = cspconnectionreceipt::testing::VerifyWithTools(files[0], scratch.path());
  EXPECT_EQ(checked["start_verifies"], "1");
  EXPECT_EQ(checked["end_present"], "1");
  EXPECT_EQ(checked["end_verifies"], "1");
  EXPECT_EQ(checked["end_sha256_ok"], "1");
}

// The receipt signer signs with the whole 64-byte key and refuses any other
// length (a closed host's wiped copy is empty).
TEST(LoginHostReceiptSigner, SignsWithTheWholeKeyOnly) {
  testkit::VaultEnrollment e;
  const base::ByteView key = e.fx.companionKey.privateKey.view();
  const base::Bytes message =
      base::ToBytes(std::string("QS connection receipt start v1") + '\0' + "{}");
  auto signature = ASSERT_VALUE(signConnectionReceipt(key, message));
  EXPECT_TRUE(base::crypto::Ed25519Verify(e.fx.companionKey.publicKey, message, signature));
  const base::Bytes longer = [&] {
    base::Bytes b(key.begin(), key.end());
    b.push_back(0);
    return b;
  }();
  for (const base::ByteView wrong : {base::ByteView(), key.first(32), base::ByteView(longer)}) {
    SCOPED_TRACE(wrong.size());
    EXPECT_RESULT_ERROR(signConnectionReceipt(wrong, message), ErrReceiptSignerUnavailable);
  }
}

}  // namespace
}  // namespace cspcompanionruntime::login_host_bindings_test
