// Test support for connection receipts (tests only): a signer over a test key,
// a fixed identifier source, and the outside check of a written receipt by
// python3 and OpenSSL (testdata/verify_receipt.py).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/io.h"
#include "cmake/test_source_root.h"
#include "companion/cspconnectionreceipt/receipt.h"
#include "testkit/python_peer.h"

namespace cspconnectionreceipt::testing {

// Signs with an Ed25519 key made from a one-byte seed; `corrupt` flips a bit
// of every signature.
class TestSigner final : public Signer {
 public:
  explicit TestSigner(std::uint8_t seed)
      : key_(*base::crypto::Ed25519FromSeed(base::Bytes(32, seed))) {}
  base::Bytes Public() const override {
    return base::Bytes(key_.publicKey.begin(), key_.publicKey.end());
  }
  base::Result<base::Bytes> Sign(base::Reader*, base::ByteView message, SignOptions) override {
    auto sig = base::crypto::Ed25519Sign(key_.privateKey.view(), message);
    if (!sig) return base::Fail(sig.error());
    base::Bytes out(sig->begin(), sig->end());
    if (corrupt) out[0] ^= 1;
    return out;
  }
  bool corrupt = false;

 private:
  base::crypto::Ed25519KeyPair key_;
};

// Gives the same bytes on every read (so two receipts may share an id).
class FixedReader final : public base::Reader {
 public:
  explicit FixedReader(std::uint8_t b) : b_(b) {}
  base::IOResult Read(base::MutableByteView buf) override {
    for (auto& x : buf) x = b_;
    return {static_cast<std::int64_t>(buf.size()), {}};
  }

 private:
  std::uint8_t b_;
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "name value" lines of testdata/verify_receipt.py for the receipt at
// `path`; `work` is a scratch directory for the script's key and message files.
inline std::map<std::string, std::string> VerifyWithTools(const std::string& path,
                                                          const std::string& work) {
  return testkit::RunPythonLines(std::string(QS_SOURCE_ROOT) +
                                 "/companion/cspconnectionreceipt/testdata/verify_receipt.py '" +
                                 path + "' '" + work + "'");
}

}  // namespace cspconnectionreceipt::testing
