// The wrapping key in an owner-only key file.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/bytes.h"
#include "companion/internal/platform/file_security.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/sealing.h"
#include "companion/internal/platform/system_error.h"
#include "companion/internal/platform/user.h"

namespace platform {
namespace {

constexpr std::array<std::uint8_t, 8> kKeyFileMagic = {'Q', 'S', 'W', 'K', 'E', 'Y', 0x01, 0x00};
constexpr std::size_t kKeyFileSize = kKeyFileMagic.size() + kWrappingKeySize;

base::Error Unavailable(std::string_view why) { return base::Wrap(ErrWrappingKeyUnavailable, why); }

base::Error Unavailable(std::string_view why, const base::Error& cause) {
  return base::Wrap(ErrWrappingKeyUnavailable, std::string(why) + " (" + cause.Message() + ")");
}

class KeyFileKeyStore : public WrappingKeyStore {
 public:
  explicit KeyFileKeyStore(std::string path) : path_(std::move(path)), name_(BaseName(path_)) {}

  base::Result<base::SecretBytes> Load(const base::Context& ctx) override {
    if (ctx.Err()) return base::Fail(ContextFailure(ctx));
    auto place = OpenPlace();
    if (!place) return base::Fail(place.error());
    return ReadKey(place->directory.get(), place->user);
  }

  base::Result<base::SecretBytes> LoadOrCreate(const base::Context& ctx,
                                               base::Random& random) override {
    if (ctx.Err()) return base::Fail(ContextFailure(ctx));
    auto place = OpenPlace();
    if (!place) return base::Fail(place.error());
    int dir = place->directory.get();
    auto existing = ReadKey(dir, place->user);
    if (existing || !base::Is(existing.error(), ErrWrappingKeyAbsent)) return existing;

    base::SecretBytes content(kKeyFileSize);
    std::copy(kKeyFileMagic.begin(), kKeyFileMagic.end(), content.data());
    random.Fill(content.mutable_view().subspan(kKeyFileMagic.size()));
    std::string pending = ".";
    pending.append(name_).append(".").append(base::ToHex(random.Draw(16))).append(".pending");

    auto file = OpenFileAt(dir, pending, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return base::Fail(Unavailable("key file cannot be created", file.error()));
    base::Error err = MakeOwnerOnly(file->get(), ObjectKind::kFile, place->user);
    if (!err) err = WriteAllTo(file->get(), content.view());
    if (!err) err = SyncDescriptor(file->get());
    if (!err) err = file->Close();
    if (!err) err = RenameAt(dir, pending, name_, RenameMode::kNoReplace);
    if (err) {
      UnlinkAt(dir, pending);
      // Another creator published first: its key is the key.
      if (ErrnoOf(err) == EEXIST) return ReadKey(dir, place->user);
      return base::Fail(Unavailable("key file cannot be written", err));
    }
    if (base::Error synced = SyncDescriptor(dir)) {
      return base::Fail(Unavailable("key file directory cannot be flushed", synced));
    }
    return base::SecretBytes(content.view().subspan(kKeyFileMagic.size()));
  }

  std::string Name() const override { return "key-file"; }

 private:
  struct Place {
    Fd directory;
    uid_t user = 0;
  };

  static base::Error ContextFailure(const base::Context& ctx) {
    return base::Is(ctx.Err(), base::ErrDeadlineExceeded) ? ErrWrappingKeyDeadline
                                                          : ErrWrappingKeyCancelled;
  }

  // The key file's directory, opened without following links and checked to be
  // owner-only, so nobody else can swap or add a key file there.
  base::Result<Place> OpenPlace() {
    auto user = OwnUser();
    if (!user) return base::Fail(Unavailable("not acting as the own user"));
    if (path_.empty() || path_.front() != '/' || CleanPath(path_) != path_ || path_ == "/") {
      return base::Fail(Unavailable("key file path must be absolute and clean"));
    }
    auto directory = OpenDirectoryPath(ParentPath(path_));
    if (!directory)
      return base::Fail(Unavailable("key file directory unavailable", directory.error()));
    auto verdict = CheckOwnerOnly(directory->get(), ObjectKind::kDirectory, *user);
    if (!verdict || *verdict != OwnerVerdict::kOwnerOnly) {
      return base::Fail(Unavailable("key file directory is not owner-only"));
    }
    return Place{std::move(*directory), *user};
  }

  base::Result<base::SecretBytes> ReadKey(int dir, uid_t user) {
    auto file = OpenFileAt(dir, name_, O_RDONLY);
    if (!file) {
      if (ErrnoOf(file.error()) == ENOENT) return base::Fail(ErrWrappingKeyAbsent);
      return base::Fail(Unavailable("key file cannot be opened", file.error()));
    }
    auto verdict = CheckOwnerOnly(file->get(), ObjectKind::kFile, user);
    if (!verdict || *verdict != OwnerVerdict::kOwnerOnly) {
      return base::Fail(Unavailable("key file is not an owner-only file with one name"));
    }
    base::SecretBytes content(kKeyFileSize + 1);
    auto n = ReadInto(file->get(), content.mutable_view());
    if (!n) return base::Fail(Unavailable("key file cannot be read", n.error()));
    if (*n != kKeyFileSize ||
        !std::equal(kKeyFileMagic.begin(), kKeyFileMagic.end(), content.data())) {
      return base::Fail(Unavailable("key file is malformed"));
    }
    return base::SecretBytes(content.view().subspan(kKeyFileMagic.size(), kWrappingKeySize));
  }

  const std::string path_;
  const std::string name_;  // the key file's own name inside its directory
};

}  // namespace

std::unique_ptr<WrappingKeyStore> NewKeyFileKeyStore(std::string path) {
  return std::make_unique<KeyFileKeyStore>(std::move(path));
}

}  // namespace platform
