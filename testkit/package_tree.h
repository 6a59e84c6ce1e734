// A packaged runtime tree for tests: roots, files with contents and modes,
// symbolic links and the manifest "QS_NATIVE_RUNTIME.json" that lists them,
// with the manifest's SHA-256 to verify it against.
//
//   testkit::PackageTree tree(scratch / "package");
//   tree.File("bin/qs-e2ee", "#!/bin/sh\n", 0755);
//   tree.Symlink("lib/current", "../bin/qs-e2ee");
//   ASSERT_FALSE(tree.Write());
//   auto verified = nativepackage::verifyProductNativePackage(tree.ManifestPath(),
//                                                            tree.ManifestSHA256());
//
// A new tree holds the interpreter "python/bin/python3" (executable) and the
// core "core/qs_core.py" under the roots "python" and "core"; roots are
// added as entries name them. Each entry's manifest fields follow its content
// unless a test overrides them, and an entry can be kept off the disk or off
// the manifest to build broken packages. The manifest is written with the
// writer whose bytes the companion hashes, members in the manifest's order.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testkit {

class PackageTree {
 public:
  struct Entry {
    std::string path;
    std::string type = "file";  // "file" or "symlink" (or anything, to test refusals)
    std::string contents;       // file content
    mode_t mode = 0644;         // on disk; executable when any x bit is set
    std::string target;         // link text
    bool onDisk = true;
    bool listed = true;
    std::optional<std::int64_t> bytes;  // manifest overrides
    std::optional<std::string> sha256;
    std::optional<bool> executable;
    std::optional<std::string> manifestTarget;
  };

  // The package root directory; made by Write with its parents.
  explicit PackageTree(std::string root);

  // Manifest members, set to valid values for this build.
  std::string format = "quorvel-stack-native-runtime-v1";
  std::string platform = "linux";
  std::string sourceCommit = std::string(40, 'c');
  std::string python = "python/bin/python3";
  std::string core = "core/qs_core.py";
  std::vector<std::string> roots;  // in order of first use unless set
  std::string productPublicTrustSHA256 = std::string(64, 'e');
  std::string productRealm = "quorvel.test";
  std::optional<bool> macOSMediaPreflight;

  std::vector<Entry> entries;

  // Adds (or replaces) a regular file; its first path element becomes a root.
  Entry& File(std::string_view path, std::string_view contents, mode_t mode = 0644);
  // An executable file (mode 0755).
  Entry& Program(std::string_view path, std::string_view contents = "#!/bin/sh\nexit 0\n");
  Entry& Symlink(std::string_view path, std::string_view target);
  // The entry at `path`, or nullptr.
  Entry* Find(std::string_view path);
  void Remove(std::string_view path);

  // The manifest text for the current members and entries.
  std::string ManifestJSON() const;

  // Writes the roots, every entry that is on disk and the manifest (or
  // `manifestOverride` when set). Rewriting is allowed: files are replaced.
  base::Error Write();
  std::optional<std::string> manifestOverride;

  const std::string& Root() const { return root_; }
  std::string ManifestPath() const { return root_ + "/QS_NATIVE_RUNTIME.json"; }
  // The SHA-256 (lower-case hex) of the manifest bytes last written.
  const std::string& ManifestSHA256() const { return manifestSHA256_; }
  std::string PathOf(std::string_view relative) const {
    return root_ + "/" + std::string(relative);
  }

 private:
  void addRootOf(std::string_view path);

  std::string root_;
  std::string manifestSHA256_;
};

}  // namespace testkit
