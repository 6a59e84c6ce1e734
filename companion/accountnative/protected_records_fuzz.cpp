// The protected store's sealed-record and installation-record formats over a
// store in a scratch directory with a key file. The first byte picks:
//   0  a made-up sealed blob: it never opens, under either record name;
//   1  a plaintext the store seals: it opens to itself under its own name only,
//      and no longer once any byte is changed or the blob cut short;
//   2  a record file: what Publish stores, Read returns byte for byte;
//   3  an installation record: valid exactly when it is 72 bytes of the magic
//      and an Ed25519 private key whose public half its seed derives;
//   4  a seed: the record made from it is valid, and invalid once changed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/ed25519.h"
#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/accountnative/installation.h"
#include "companion/accountnative/protected_store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "fuzz/support/input.h"

namespace {

using fuzzsupport::Require;
using namespace accountnative;

const std::string kAccount = std::string(kAccountRecordPrefix) + std::string(64, 'a');
constexpr std::size_t kSealedOverhead = 1 + 12 + 16;  // version, nonce, tag

ProtectedRecordIO& Store() {
  static const platform::ScratchDir scratch;
  static base::ScriptedRandom random;
  static const std::shared_ptr<ProtectedRecordIO> io =
      NewProtectedRecords({scratch.path() + "/data", scratch.path() + "/wrapping.key"}, random);
  return *io;
}

std::string_view Name(std::uint8_t pick) {
  return pick & 0x80 ? kInstallationRecordName : std::string_view(kAccount);
}
std::string_view OtherName(std::uint8_t pick) { return Name(pick ^ 0x80); }

void MadeUp(std::uint8_t pick, base::ByteView sealed) {
  auto ctx = base::Context::Background();
  auto opened = Store().Unprotect(ctx, Name(pick), sealed);
  Require(!opened && base::Is(opened.error(), ErrStoreUnavailable), "made-up blob opened");
}

void Sealed(std::uint8_t pick, fuzzsupport::Input& in) {
  auto ctx = base::Context::Background();
  std::uint16_t at = in.U16();
  std::uint8_t flip = in.Byte() | 1;
  base::ByteView plaintext = in.Rest();
  auto sealed = Store().Protect(ctx, Name(pick), plaintext);
  if (!sealed) {
    Require(plaintext.empty() || plaintext.size() + kSealedOverhead > kMaxSealedSize,
            "bounded plaintext not sealed");
    return;
  }
  Require(sealed->size() == plaintext.size() + kSealedOverhead && sealed->size() <= kMaxSealedSize,
          "sealed blob of the wrong size");
  auto opened = Store().Unprotect(ctx, Name(pick), sealed->view());
  Require(opened && std::ranges::equal(opened->view(), plaintext),
          "sealed blob did not open to itself");
  Require(!Store().Unprotect(ctx, OtherName(pick), sealed->view()),
          "blob opened under another name");
  base::SecretBytes changed(sealed->view());
  changed.mutable_view()[at % changed.size()] ^= flip;
  Require(!Store().Unprotect(ctx, Name(pick), changed.view()), "changed blob opened");
  Require(!Store().Unprotect(ctx, Name(pick), sealed->view().first(at % sealed->size())),
          "shortened blob opened");
}

void RecordFile(std::uint8_t pick, base::ByteView blob) {
  // The installation record is never replaced: it is published only when absent.
  const bool replace = Name(pick) != kInstallationRecordName;
  auto published = Store().Publish(Name(pick), blob, replace);
  if (!published) {
    Require(blob.empty() || blob.size() > kMaxSealedSize, "bounded record not published");
    return;
  }
  if (!*published) {
    Require(!replace, "replacing publication kept the old record");
    return;
  }
  auto read = Store().Read(Name(pick));
  Require(read && std::ranges::equal(read->view(), blob), "record read back differs");
}

bool Installation(base::ByteView record) {
  if (record.size() != kInstallationRecordSize ||
      !std::equal(kInstallationMagic.begin(), kInstallationMagic.end(), record.begin()))
    return false;
  auto pair = base::crypto::Ed25519FromSeed(record.subspan(8, 32));
  return pair && std::ranges::equal(pair->publicKey, record.subspan(40, 32));
}

void FromSeed(fuzzsupport::Input& in) {
  base::Bytes seed = base::ToBytes(in.Take(32));
  seed.resize(32);
  auto pair = base::crypto::Ed25519FromSeed(seed).value();
  base::Bytes record(kInstallationMagic.begin(), kInstallationMagic.end());
  record.insert(record.end(), pair.privateKey.view().begin(), pair.privateKey.view().end());
  Require(ValidInstallationRecord(record), "record of a seed refused");
  std::size_t at = in.Byte() % record.size();
  record[at] ^= static_cast<std::uint8_t>(in.Byte() | 1);
  Require(!ValidInstallationRecord(record), "changed installation record accepted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  std::uint8_t pick = in.Byte();
  switch ((pick & 0x7F) % 5) {
    case 0:
      MadeUp(pick, in.Rest());
      break;
    case 1:
      Sealed(pick, in);
      break;
    case 2:
      RecordFile(pick, in.Rest());
      break;
    case 3: {
      base::ByteView record = in.Rest();
      Require(ValidInstallationRecord(record) == Installation(record),
              "installation record verdict differs from its form");
      break;
    }
    case 4:
      FromSeed(in);
      break;
  }
  return 0;
}
