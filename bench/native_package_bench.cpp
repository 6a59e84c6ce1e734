// The packaged runtime verification that runs before every process start,
// beside its floor: a raw open + read + SHA-256 pass over the same files in
// the same run (warm cache), each opened in its directory and in the order
// the verification's walk meets them, so both sides do the same reads in the
// same order and differ only by the listing, status and manifest work.
// Limits: ratio_mean at most 1.2 for ~3,000 files of ~200 MB in all, at most
// 1.5 for 16,384 files of 4 KiB.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "bench/paired_timing.h"
#include "companion/cmd/qs-companion/nativepackage/manifest_internal.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/package_tree.h"

namespace {

// The listed files as a walk of the package finds them: directory by
// directory in the order the file system lists them (the order the
// verification reads them in), with each directory's file names in its
// listing order. The package below holds directories of files only, so a
// directory's files are read in one run, as the walk reads them.
struct Directory {
  std::string path;
  std::vector<std::string> files;
};

struct Package {
  platform::ScratchDir scratch;
  std::unique_ptr<testkit::PackageTree> tree;
  std::vector<Directory> directories;
  std::size_t files = 0;
};

// Lists `path` and the directories below it as the tree check walks them.
void listInWalkOrder(const std::string& path, std::vector<Directory>& out) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  const std::size_t at = out.size();
  out.push_back({path, {}});
  std::vector<std::string> subdirectories;
  for (const dirent* e = ::readdir(dir); e != nullptr; e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      // The walk descends where it meets a directory; so does this list.
      listInWalkOrder(path + "/" + name, out);
    } else {
      out[at].files.push_back(name);
    }
  }
  ::closedir(dir);
}

std::unique_ptr<Package> makePackage(std::size_t count, std::size_t size) {
  auto p = std::make_unique<Package>();
  p->tree = std::make_unique<testkit::PackageTree>(p->scratch / "package");
  std::string content(size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t i = 0; p->tree->entries.size() < count; ++i) {
    content[0] = static_cast<char>(i);
    content[1] = static_cast<char>(i >> 8);
    // Written a directory at a time, as a package build lays them down.
    p->tree->File("lib/d" + std::to_string(i / 256) + "/f" + std::to_string(i), content);
  }
  if (p->tree->Write()) return nullptr;
  for (const std::string& root : p->tree->roots) {
    listInWalkOrder(p->tree->PathOf(root), p->directories);
  }
  for (const Directory& d : p->directories) p->files += d.files.size();
  if (p->files != p->tree->entries.size()) return nullptr;
  return p;
}

// The floor: every listed file opened in its open directory, read and hashed,
// in the order the verification meets them; no listing, status or manifest.
bool rawPass(const std::vector<Directory>& directories) {
  static std::vector<std::uint8_t> buffer(256 * 1024);
  for (const Directory& d : directories) {
    const int dirFd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    for (const std::string& name : d.files) {
      const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ::close(dirFd);
        return false;
      }
      base::crypto::Sha256Hasher hasher;
      bool ok = true;
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) ok = false;
        if (n <= 0) break;
        hasher.Update(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
      }
      benchmark::DoNotOptimize(hasher.Final());
      ::close(fd);
      if (!ok) {
        ::close(dirFd);
        return false;
      }
    }
    ::close(dirFd);
  }
  return true;
}

void run(benchmark::State& state, std::size_t count, std::size_t size) {
  static std::unique_ptr<Package> package;
  package = makePackage(count, size);
  if (!package) {
    state.SkipWithError("package not written");
    return;
  }
  const std::string manifest = package->tree->ManifestPath();
  const std::string digest = package->tree->ManifestSHA256();
  const auto bytes = nativepackage::readBoundedProductFile(manifest, nativepackage::kManifestLimit);
  const nativepackage::Manifest decoded =
      *nativepackage::decodeManifest(base::AsString(bytes->view()));
  // Warm the cache before timing.
  if (!rawPass(package->directories)) {
    state.SkipWithError("raw pass failed");
    return;
  }
  bench::RunLegs(
      state,
      {
          {"verify",
           [&] { return nativepackage::verifyProductNativePackage(manifest, digest).has_value(); }},
          {"raw_read_sha256", [&] { return rawPass(package->directories); }},
          // The tree check alone, over the decoded manifest.
          {"tree",
           [&] {
             return !nativepackage::verifyProductNativeManifestTree(package->tree->Root(), decoded);
           }},
          // The manifest's part: its bounded read, hash and decoding.
          {"manifest",
           [&] {
             auto bytes =
                 nativepackage::readBoundedProductFile(manifest, nativepackage::kManifestLimit);
             return bytes && nativepackage::productSHA256(bytes->view()) == digest &&
                    nativepackage::decodeManifest(base::AsString(bytes->view())).has_value();
           }},
      });
  state.counters["files"] = static_cast<double>(package->files);
  package.reset();
}

// ~3,000 files of 64 KiB (about 200 MB).
void BM_VerifyLargePackage(benchmark::State& state) { run(state, 3000, 64 * 1024 + 3 * 1024); }
// 16,384 files of 4 KiB (the most a manifest lists).
void BM_VerifyManySmallFiles(benchmark::State& state) { run(state, 16384, 4096); }

BENCHMARK(BM_VerifyLargePackage)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VerifyManySmallFiles)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
