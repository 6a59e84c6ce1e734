// The identity start-up preference file.
#include <cerrno>

#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace companiongui {
namespace {

// Every failure shows the one preference text; the cause is not the local
// person's concern.
base::Error PreferenceError(const base::Error& /*cause*/) { return ErrCustomerPreference; }

base::ByteView Bytes(std::string_view s) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The owner-only directory's clean path and an open descriptor of it.
struct openedDirectory {
  std::string path;
  platform::Fd fd;
};

base::Result<openedDirectory> OpenPreferenceDirectory(std::string_view directory) {
  auto path = ownerfile::CreateOrCheckDirectory(directory);
  if (!path) return base::Fail(PreferenceError(path.error()));
  auto fd = platform::OpenDirectoryPath(*path);
  if (!fd) return base::Fail(PreferenceError(fd.error()));
  return openedDirectory{*path, std::move(*fd)};
}

base::Result<bool> ReadIn(const openedDirectory& dir) {
  auto entry = platform::StatEntryAt(dir.fd.get(), kStartupPreferenceFile);
  if (!entry) {
    if (platform::ErrnoOf(entry.error()) == ENOENT) return false;
    return base::Fail(PreferenceError(entry.error()));
  }
  auto content = ownerfile::Read(platform::JoinPath(dir.path, kStartupPreferenceFile),
                                 kStartupPreferenceBound);
  if (!content) return base::Fail(PreferenceError(content.error()));
  const std::string_view got(reinterpret_cast<const char*>(content->data()), content->size());
  if (got == kPersistentPreference) return true;
  if (got == kSessionPreference) return false;
  return base::Fail(ErrCustomerPreference);
}

}  // namespace

base::Result<bool> readCustomerStartupPreference(std::string_view directory) {
  auto dir = OpenPreferenceDirectory(directory);
  if (!dir) return base::Fail(dir.error());
  return ReadIn(*dir);
}

base::Error writeCustomerStartupPreference(std::string_view directory, bool persistent,
                                           base::Random& random) {
  auto dir = OpenPreferenceDirectory(directory);
  if (!dir) return dir.error();
  if (auto current = ReadIn(*dir); !current) return current.error();
  const std::string_view content = persistent ? kPersistentPreference : kSessionPreference;
  const std::string temp =
      std::string(kStartupPreferenceTempPrefix) + base::ToHex(random.Draw(16)) + ".tmp";
  auto written = ownerfile::WriteExclusive(platform::JoinPath(dir->path, temp), Bytes(content));
  if (!written) return PreferenceError(written.error());
  base::Error err = platform::RenameAt(dir->fd.get(), temp, kStartupPreferenceFile,
                                       platform::RenameMode::kReplace);
  if (!err) err = platform::SyncDescriptor(dir->fd.get());
  // After a good rename the staging name is gone already.
  if (base::Error removed = platform::UnlinkAt(dir->fd.get(), temp);
      removed && platform::ErrnoOf(removed) != ENOENT && !err) {
    err = removed;
  }
  return err ? PreferenceError(err) : base::Error();
}

}  // namespace companiongui
