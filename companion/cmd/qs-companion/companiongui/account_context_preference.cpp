// The remembered account context of one account subject.
#include "companion/cmd/qs-companion/companiongui/account_context_preference.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/classic_json.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "companion/accountapi/contexts.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace companiongui {
namespace {

bool ExistingDirectory(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ValidSubject(std::string_view subject) {
  if (subject.empty() || subject.size() > 1024 || !base::ValidUTF8(subject)) return false;
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < subject.size()) {
    if (!base::DecodeUTF8(subject, pos, c)) return false;
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

std::optional<customerContextRef> Parse(std::string_view text) {
  if (!base::ValidUTF8(text)) return std::nullopt;
  auto value = base::ReadClassicJSON(text);
  if (!value) return std::nullopt;
  const base::ClassicObject* object = value->AsObject();
  // The reader keeps repeated names, so two members mean each name once.
  if (object == nullptr || object->Members().size() != 2) return std::nullopt;
  const std::string* kind = nullptr;
  const std::string* id = nullptr;
  for (const base::ClassicMember& m : object->Members()) {
    const std::string** slot = m.name == "kind" ? &kind : m.name == "id" ? &id : nullptr;
    if (slot == nullptr || *slot != nullptr || m.value.AsString() == nullptr) return std::nullopt;
    *slot = m.value.AsString();
  }
  if (kind == nullptr || id == nullptr || !validCustomerContextRef(*kind, *id)) return std::nullopt;
  return customerContextRef{*kind, *id};
}

base::Result<bool> Exists(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(ErrAccountContextPreference);
}

}  // namespace

bool validCustomerContextRef(std::string_view kind, std::string_view id) {
  return (kind == "private" || kind == "company") && accountapi::ValidCompanyContextID(id);
}

base::Result<std::string> customerContextPreferencePath(std::string_view root,
                                                        std::string_view subject) {
  if (root.empty() || root.front() != '/' || platform::CleanPath(root) != root) {
    return base::Fail(ErrAccountContextPreference);
  }
  if (!ValidSubject(subject)) return base::Fail(ErrAccountContextPreference);
  const std::string data = platform::JoinPath(root, "data");
  if (!ExistingDirectory(std::string(root)) || !ExistingDirectory(data)) {
    return base::Fail(ErrAccountContextPreference);
  }
  if (!ownerfile::CreateOrCheckDirectory(data)) return base::Fail(ErrAccountContextPreference);
  const auto digest = base::crypto::Sha256(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size()));
  return platform::JoinPath(data, "account-context-" + base::ToHex(digest) + ".json");
}

base::Result<std::optional<customerContextRef>> readCustomerContextPreference(
    std::string_view root, std::string_view subject) {
  auto path = customerContextPreferencePath(root, subject);
  if (!path) return base::Fail(path.error());
  auto exists = Exists(*path);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return std::optional<customerContextRef>();
  auto content = ownerfile::Read(*path, kAccountContextPreferenceBound);
  if (!content) return base::Fail(ErrAccountContextPreference);
  auto ref =
      Parse(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
  if (!ref) return base::Fail(ErrAccountContextPreference);
  return ref;
}

base::Error writeCustomerContextPreference(std::string_view root, std::string_view subject,
                                           std::string_view kind, std::string_view id,
                                           base::Random& random) {
  if (!validCustomerContextRef(kind, id)) return ErrAccountContextPreference;
  auto path = customerContextPreferencePath(root, subject);
  if (!path) return path.error();
  auto exists = Exists(*path);
  if (!exists) return exists.error();
  if (*exists && !ownerfile::Read(*path, kAccountContextPreferenceBound)) {
    return ErrAccountContextPreference;
  }
  // Both values are plain ASCII without characters JSON escapes.
  const std::string content =
      "{\"kind\":\"" + std::string(kind) + "\",\"id\":\"" + std::string(id) + "\"}";
  if (content.size() > kAccountContextPreferenceBound) return ErrAccountContextPreference;

  const std::string directory = platform::ParentPath(*path);
  auto dir = platform::OpenDirectoryPath(directory);
  if (!dir) return ErrAccountContextPreference;
  const std::string temp =
      std::string(kAccountContextTempPrefix) + base::ToHex(random.Draw(16)) + ".tmp";
  if (!ownerfile::WriteExclusive(
          platform::JoinPath(directory, temp),
          base::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()))) {
    return ErrAccountContextPreference;
  }
  base::Error err = platform::RenameAt(dir->get(), temp, platform::BaseName(*path),
                                       platform::RenameMode::kReplace);
  if (!err) err = platform::SyncDescriptor(dir->get());
  if (base::Error removed = platform::UnlinkAt(dir->get(), temp);
      removed && platform::ErrnoOf(removed) != ENOENT && !err) {
    err = removed;
  }
  return err ? ErrAccountContextPreference : base::Error();
}

}  // namespace companiongui
