// Roots left by a create that never finished: recognised by what they lack (a
// head) and by holding nothing a finished vault could hold.
#include <cerrno>

#include "companion/cspvault/filenames.h"
#include "companion/cspvault/store_internal.h"
#include "companion/internal/platform/system_error.h"

namespace cspvault {
namespace {

bool Missing(const base::Error& err) { return platform::ErrnoOf(err) == ENOENT; }

// Appends the names of `directory` that `leftover` accepts; false when any
// other name is there or the listing fails.
template <typename Accept>
bool CollectLeftovers(vaultRootIO& io, std::string_view directory, Accept leftover,
                      IncompleteCreate& out) {
  auto names = io.listRegular(directory);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!IsStageFileName(name) && !leftover(name)) return false;
    out.files.emplace_back(std::string(directory), name);
  }
  return true;
}

}  // namespace

std::optional<IncompleteCreate> findIncompleteCreateLocked(vaultRootIO& io) {
  // The head is published last and in one rename: a root that has one holds a
  // finished vault, whatever else is wrong with it.
  auto head = io.readRegular(kHeadsDirectory, kHeadFileName, kMaxHeadFileSize);
  if (head || !Missing(head.error())) return std::nullopt;

  IncompleteCreate found;
  std::optional<Digest32> checkID;
  auto headerBytes = io.readRegular("", kHeaderFileName, kMaxHeaderFileSize);
  if (headerBytes) {
    auto header = DecodeHeader(*headerBytes);
    if (!header) return std::nullopt;  // not a header this code wrote
    found.header = true;
    checkID = HeaderCheckRecordID(header->PackageID);
  } else if (!Missing(headerBytes.error())) {
    return std::nullopt;
  }

  // Without a header a create published nothing but staging files.
  auto headerCheck = [&](const std::string& name) {
    auto parsed = parseRecordFileName(name);
    return checkID && parsed && parsed->RecordID == *checkID && parsed->Generation == 1;
  };
  auto firstManifest = [&](const std::string& name) {
    auto parsed = parseManifestFileName(name);
    return checkID && parsed && parsed->Generation == 1;
  };
  auto noOther = [](const std::string&) { return false; };
  if (!CollectLeftovers(io, kRecordsDirectory, headerCheck, found) ||
      !CollectLeftovers(io, kManifestsDirectory, firstManifest, found) ||
      !CollectLeftovers(io, kHeadsDirectory, noOther, found)) {
    return std::nullopt;
  }
  // The header's staging file, when the create was killed before its rename.
  // The root's other names are no create's, and a root that cannot be listed
  // keeps them: they decide nothing here.
  if (auto names = io.listRegular("")) {
    for (const std::string& name : *names)
      if (IsStageFileName(name)) found.files.emplace_back(std::string(), name);
  }
  return found;
}

base::Error removeIncompleteCreateLocked(vaultRootIO& io, const IncompleteCreate& leftovers) {
  for (const auto& [directory, name] : leftovers.files)
    if (base::Error err = io.removeRegular(directory, name)) return err;
  if (leftovers.header) return io.removeRegular("", kHeaderFileName);
  return base::Error();
}

}  // namespace cspvault
