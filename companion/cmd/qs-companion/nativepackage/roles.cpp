// The streaming layout (flat or dual) and the machine's architecture.
#include <sys/utsname.h>

#include <array>
#include <string>
#include <unordered_map>

#include "companion/cmd/qs-companion/nativepackage/native_package.h"

namespace nativepackage {
namespace {

// The six required streaming files; the first four are the roles.
constexpr std::array<std::string_view, 6> kFlatStreaming = {kStreamSenderPath,  kStreamCapturePath,
                                                            kStreamEncoderPath, kStreamAudioPath,
                                                            kStdioHostPath,     kFileBridgePath};

std::string dualPath(std::string_view flat, std::string_view architecture) {
  const std::size_t slash = flat.rfind('/');
  return std::string(kDualMediaPrefix) + std::string(architecture) + "/" +
         std::string(flat.substr(slash + 1));
}

}  // namespace

base::Result<std::string> productNativeMediaArchitecture() {
  struct utsname name{};
  if (::uname(&name) != 0) return base::Fail(ErrArchitectureLookup);
  const std::string_view machine = name.machine;
  if (machine == "x86_64") return std::string("amd64");
  if (machine == "aarch64") return std::string("arm64");
  return base::Fail(ErrArchitectureUnsupported);
}

base::Result<StreamingRoles> productManifestStreamingRoles(std::span<const ListedEntry> entries,
                                                           std::string_view architecture) {
  std::unordered_map<std::string_view, const ListedEntry*> listed;
  bool dual = false;
  for (const ListedEntry& e : entries) {
    listed.emplace(e.path, &e);
    if (e.path.starts_with(kDualMediaPrefix)) dual = true;
  }
  StreamingRoles roles;
  if (!dual) {
    roles.sender = kStreamSenderPath;
    roles.capture = kStreamCapturePath;
    roles.encoder = kStreamEncoderPath;
    roles.audio = kStreamAudioPath;
    roles.required.assign(kFlatStreaming.begin(), kFlatStreaming.end());
    return roles;
  }
  if (architecture != "amd64" && architecture != "arm64") {
    return base::Fail(ErrMediaArchitectureUnavailable);
  }
  for (std::string_view flat : kFlatStreaming) {
    if (listed.contains(flat)) return base::Fail(ErrMixedMedia);
  }
  for (std::string_view flat : kFlatStreaming) {
    for (std::string_view arch : {std::string_view("arm64"), std::string_view("amd64")}) {
      const auto it = listed.find(dualPath(flat, arch));
      if (it == listed.end() || !it->second->file || !it->second->executable) {
        return base::Fail(ErrDualMediaIncomplete);
      }
    }
  }
  roles.sender = dualPath(kStreamSenderPath, architecture);
  roles.capture = dualPath(kStreamCapturePath, architecture);
  roles.encoder = dualPath(kStreamEncoderPath, architecture);
  roles.audio = dualPath(kStreamAudioPath, architecture);
  for (std::string_view flat : kFlatStreaming)
    roles.required.push_back(dualPath(flat, architecture));
  return roles;
}

}  // namespace nativepackage
