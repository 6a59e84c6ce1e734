// The receipt signature and the acknowledgement MAC checked by the system's
// openssl, which shares no code with ours.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ed25519.h"
#include "companion/cspenroll/cspenroll.h"
#include "testkit/error_assert.h"

namespace cspenroll {
namespace {

using base::Bytes;
using base::ByteView;

class Openssl {
 public:
  Openssl() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cspenroll-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~Openssl() { std::filesystem::remove_all(dir_); }

  bool VerifyEd25519(ByteView publicKey, ByteView message, ByteView signature) {
    const std::uint8_t spkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                       0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    Write("pub.der", base::Concat({spkiPrefix, publicKey}));
    Write("msg", message);
    Write("sig", signature);
    return Run("/usr/bin/openssl pkeyutl -verify -pubin -keyform DER -inkey '" + Path("pub.der") +
               "' -rawin -in '" + Path("msg") + "' -sigfile '" + Path("sig") +
               "' >/dev/null 2>&1") == "";
  }

  // Lower-case hex HMAC-SHA256 of `message` under `key`.
  std::string HmacSha256(ByteView key, ByteView message) {
    Write("msg", message);
    std::string out = Run("/usr/bin/openssl mac -digest SHA256 -macopt hexkey:" + base::ToHex(key) +
                          " -in '" + Path("msg") + "' HMAC 2>/dev/null");
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  void Write(const char* name, ByteView data) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  // The command's output, or "failed" when it exits non-zero.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "failed";
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed";
    return out;
  }
  std::filesystem::path dir_;
};

AuthorizedReceiptBody Body() {
  AuthorizedReceiptBody b;
  SetHeader(b, kKindReceipt);
  b.TranscriptHash = Bytes(32, 1);
  b.OfferID = Bytes(32, 2);
  b.EnrollmentID = Bytes(32, 3);
  b.CredentialGeneration = 1;
  b.CredentialIdentifier = Bytes(32, 4);
  b.RegistrationRecordHash = Bytes(64, 5);
  b.BindingRecordHash = Bytes(32, 6);
  b.ConsentRecordHash = Bytes(32, 7);
  b.EffectiveGrantDigest = Bytes(32, 8);
  b.AttachmentID = Bytes(32, 9);
  b.AuthorizedAtMS = 1700000000000;
  b.ClientCommitNonce = Bytes(32, 10);
  b.LoginHandle = Bytes(32, 11);
  b.ServerSetupGeneration = 1;
  b.ServerSetupID = Bytes(32, 12);
  return b;
}

TEST(OutsideToolsTest, OpensslVerifiesReceiptAndMAC) {
  auto key = ASSERT_VALUE(base::crypto::Ed25519FromSeed(Bytes(32, 0x21)));
  auto signed_ = ASSERT_VALUE(SignAuthorizedReceipt(key.privateKey.view(), Body()));
  AuthorizedReceipt receipt;
  ASSERT_FALSE(cspwire::UnmarshalExact(signed_.Encoded, receipt));
  Openssl openssl;
  Bytes message = base::Concat({base::AsBytes(kReceiptLabel), receipt.Body});
  EXPECT_TRUE(openssl.VerifyEd25519(key.publicKey, message, receipt.Signature));
  message.back() ^= 1;
  EXPECT_FALSE(openssl.VerifyEd25519(key.publicKey, message, receipt.Signature));

  const Bytes macKey(32, 0x4B), transcript(32, 0x7A);
  auto mac = AuthorizedAckMAC(macKey, transcript, signed_.ReceiptHash);
  EXPECT_EQ(openssl.HmacSha256(
                macKey, base::Concat({base::AsBytes(kAckLabel), transcript, signed_.ReceiptHash})),
            base::ToHex(mac));
}

}  // namespace
}  // namespace cspenroll
