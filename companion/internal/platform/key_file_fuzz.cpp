// The wrapping key file as the key store reads it: the input is written as the
// key file in an owner-only scratch directory, with the mode the first byte
// picks (owner-only or not). Properties: the key loads exactly when the file is
// owner-only and holds the 8-byte magic followed by exactly 32 bytes, and the
// loaded key is those 32 bytes; LoadOrCreate never replaces a file that is
// there (it returns the same key, or the same refusal).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/internal/platform/sealing.h"
#include "fuzz/support/input.h"

namespace {

using fuzzsupport::Require;

constexpr std::uint8_t kMagic[8] = {'Q', 'S', 'W', 'K', 'E', 'Y', 0x01, 0x00};

const platform::ScratchDir& Scratch() {
  static const platform::ScratchDir scratch;
  return scratch;
}

bool Write(const std::string& path, base::ByteView content, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::fchmod(fd, mode) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const bool ownerOnly = (in.Byte() & 1) == 0;
  base::ByteView content = in.Rest();
  const std::string path = Scratch().path() + "/wrapping.key";
  Require(Write(path, content, ownerOnly ? 0600 : 0640), "key file cannot be written");

  auto store = platform::NewKeyFileKeyStore(path);
  auto ctx = base::Context::Background();
  auto key = store->Load(ctx);
  bool wellFormed = content.size() == sizeof kMagic + platform::kWrappingKeySize &&
                    std::equal(kMagic, kMagic + sizeof kMagic, content.begin());
  Require(key.has_value() == (wellFormed && ownerOnly), "key file verdict differs from its form");
  if (key)
    Require(std::ranges::equal(key->view(), content.subspan(sizeof kMagic)), "loaded another key");
  else
    Require(!base::Is(key.error(), platform::ErrWrappingKeyAbsent),
            "present key file read as absent");

  base::ScriptedRandom random(base::Bytes(64, 0x33));
  auto again = store->LoadOrCreate(ctx, random);
  Require(again.has_value() == key.has_value(), "LoadOrCreate and Load disagree");
  if (again)
    Require(std::ranges::equal(again->view(), key->view()), "LoadOrCreate replaced the key");
  return 0;
}
