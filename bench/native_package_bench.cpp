// The packaged runtime verification that runs before every process start,
// beside its floor: a raw open + read + SHA-256 pass over the same files in
// the same run (warm cache). Limits: ratio_mean at most 1.2 for ~3,000 files
// of ~200 MB in all, at most 1.5 for 16,384 files of 4 KiB.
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

struct Package {
  platform::ScratchDir scratch;
  std::unique_ptr<testkit::PackageTree> tree;
  std::vector<std::string> files;  // absolute paths of every listed file
};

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
  for (const auto& e : p->tree->entries) p->files.push_back(p->tree->PathOf(e.path));
  return p;
}

bool rawPass(const std::vector<std::string>& files) {
  static std::vector<std::uint8_t> buffer(256 * 1024);
  for (const std::string& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    base::crypto::Sha256Hasher hasher;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        ::close(fd);
        return false;
      }
      if (n == 0) break;
      hasher.Update(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
    benchmark::DoNotOptimize(hasher.Final());
    ::close(fd);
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
  if (!rawPass(package->files)) {
    state.SkipWithError("raw pass failed");
    return;
  }
  bench::RunLegs(state, {
                            {"verify",
                             [&] {
                               return nativepackage::verifyProductNativePackage(manifest, digest)
                                   .has_value();
                             }},
                            {"raw_read_sha256", [&] { return rawPass(package->files); }},
                            // The tree check alone, over the decoded manifest.
                            {"tree",
                             [&] {
                               return !nativepackage::verifyProductNativeManifestTree(
                                   package->tree->Root(), decoded);
                             }},
                            // The manifest's part: its bounded read, hash and decoding.
                            {"manifest",
                             [&] {
                               auto bytes = nativepackage::readBoundedProductFile(
                                   manifest, nativepackage::kManifestLimit);
                               return bytes &&
                                      nativepackage::productSHA256(bytes->view()) == digest &&
                                      nativepackage::decodeManifest(base::AsString(bytes->view()))
                                          .has_value();
                             }},
                        });
  state.counters["files"] = static_cast<double>(package->files.size());
  package.reset();
}

// ~3,000 files of 64 KiB (about 200 MB).
void BM_VerifyLargePackage(benchmark::State& state) { run(state, 3000, 64 * 1024 + 3 * 1024); }
// 16,384 files of 4 KiB (the most a manifest lists).
void BM_VerifyManySmallFiles(benchmark::State& state) { run(state, 16384, 4096); }

BENCHMARK(BM_VerifyLargePackage)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VerifyManySmallFiles)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

