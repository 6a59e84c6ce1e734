// Helpers shared by the package's tests (not part of the library).
#pragma once

#include <string>

#include "base/bytes.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/keys.h"
#include "testkit/must.h"

namespace cspvault {

// Reads the derived keys for comparisons with outside tools.
class KeysTestPeer {
 public:
  static base::ByteView Master(const Keys& k) { return k.master_.view(); }
  static base::ByteView RecordPRK(const Keys& k) { return k.recordPRK_.view(); }
  static base::ByteView HeadKey(const Keys& k) { return k.head_.view(); }
};

namespace testing_util {

inline base::Bytes Filled(std::size_t n, std::uint8_t b) { return base::Bytes(n, b); }

// A valid header with a fixed package id and a printable salt (so that the
// argon2 command can take it as an argument).
inline Header ValidHeader() {
  Header h;
  h.Domain = std::string(kHeaderDomain);
  h.Version = 1;
  h.PackageID = Filled(32, 0x42);
  h.KDF = std::string(kKDFName);
  h.TimeCost = 3;
  h.MemoryKiB = 65536;
  h.Parallelism = 4;
  h.MasterSalt = base::ToBytes("vaultsalt0123456");
  h.HeaderGeneration = 1;
  h.CreatedAtMS = 1700000000000;
  return h;
}

inline base::Bytes Encode(const auto& v) { return TESTKIT_MUST(cspwire::Marshal(v)); }

// The NFC passphrase of the shared test vault.
inline constexpr std::string_view kPassphrase = "correct horse battery staple";

// Keys of the shared test vault, derived once for all tests (Argon2id is slow
// on purpose).
inline const Keys& SharedKeys() {
  static const Keys keys = TESTKIT_MUST(DeriveKeys(base::AsBytes(kPassphrase), ValidHeader()));
  return keys;
}

inline RecordAAD ValidAAD(std::uint64_t generation = 1) {
  RecordAAD a;
  a.Domain = std::string(kRecordDomain);
  a.Version = 1;
  a.PackageID = Filled(32, 0x42);
  a.RecordID = Filled(32, 0x07);
  a.Purpose = "settings";
  a.SchemaVersion = 1;
  a.RecordGeneration = generation;
  a.PreviousDigest = Filled(32, generation == 1 ? 0 : 0x99);
  a.CreatedAtMS = 1700000000001;
  return a;
}

}  // namespace testing_util
}  // namespace cspvault
