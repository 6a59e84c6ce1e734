// The session identity: a vault that exists for one run only.
#include <sys/stat.h>

#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"

namespace companiongui {
namespace {

base::Error StoreError(std::vector<base::Error> causes) {
  causes.insert(causes.begin(), ErrCustomerStore);
  return base::Join(std::move(causes));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes everything inside the open directory `dir`, never following a link:
// each entry is looked at as itself and a directory is entered through its
// own descriptor.
base::Error RemoveContents(int dir) {
  auto names = platform::ListDirectory(dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    auto entry = platform::StatEntryAt(dir, name);
    if (!entry) return entry.error();
    if (S_ISDIR(entry->st_mode)) {
      auto sub = platform::OpenDirectoryAt(dir, name);
      if (!sub) return sub.error();
      if (base::Error err = RemoveContents(sub->get())) return err;
      if (base::Error err = platform::RemoveDirectoryAt(dir, name)) return err;
    } else if (base::Error err = platform::UnlinkAt(dir, name)) {
      return err;
    }
  }
  return {};
}

}  // namespace

base::Error customerSessionState::removeOwnedRoot() {
  if (root.empty() || created.st_ino == 0) return ErrCustomerStore;
  auto parent = platform::OpenDirectoryPath(platform::ParentPath(root));
  if (!parent) return StoreError({parent.error()});
  const std::string name(platform::BaseName(root));
  auto entry = platform::StatEntryAt(parent->get(), name);
  if (!entry || !S_ISDIR(entry->st_mode) || !SameFile(*entry, created)) return ErrCustomerStore;
  auto dir = platform::OpenDirectoryAt(parent->get(), name);
  if (!dir) return StoreError({dir.error()});
  // The name may have been swapped between the look and the open.
  auto opened = platform::StatDescriptor(dir->get());
  if (!opened || !SameFile(*opened, created)) return ErrCustomerStore;
  if (base::Error err = RemoveContents(dir->get())) return StoreError({err});
  if (base::Error err = platform::RemoveDirectoryAt(parent->get(), name)) return StoreError({err});
  return {};
}

base::Error customerSessionState::Close() {
  std::call_once(once, [this] {
    if (running) {
      if (base::Error err = running->Close()) {
        closeErr = StoreError({err});
        return;
      }
    }
    closeErr = removeOwnedRoot();
  });
  return closeErr;
}

base::Result<std::unique_ptr<customerSessionState>> newCustomerSessionState(
    std::string_view directory, std::string_view realm, std::string_view securityRelay,
    base::Random* random) {
  if (random == nullptr) return base::Fail(ErrCustomerStore);
  base::SecretBytes raw(32);
  random->Fill(raw.mutable_view());
  static constexpr char kDigits[] = "0123456789abcdef";
  base::SecretBytes passphrase(64);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    passphrase.data()[2 * i] = static_cast<std::uint8_t>(kDigits[raw.data()[i] >> 4]);
    passphrase.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[raw.data()[i] & 0x0f]);
  }
  raw.Clear();

  auto parent = ownerfile::CreateOrCheckDirectory(directory);
  if (!parent) return base::Fail(StoreError({parent.error()}));
  auto made = ownerfile::MkdirTemp(*parent, kSessionDirectoryPrefix, *random);
  if (!made) return base::Fail(StoreError({made.error()}));
  auto state = std::make_unique<customerSessionState>();
  struct stat st{};
  if (::lstat(made->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(ErrCustomerStore);
  state->root = *made;
  state->created = st;

  commandbase::localCompanionOptions options;
  options.passphrase = std::move(passphrase);
  options.realm = std::string(realm);
  options.displayName = std::string(kCustomerDisplayName);
  options.keepWaiting = true;
  options.cooperativePilot = false;
  options.securityRelay = std::string(securityRelay);
  auto running = commandbase::openLocalCompanion(state->root, std::move(options));
  if (!running) {
    std::vector<base::Error> causes{running.error()};
    if (base::Error removed = state->removeOwnedRoot()) causes.push_back(removed);
    return base::Fail(StoreError(std::move(causes)));
  }
  state->running = std::move(*running);
  return state;
}

}  // namespace companiongui
