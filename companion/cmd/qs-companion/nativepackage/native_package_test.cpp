#include "companion/cmd/qs-companion/nativepackage/native_package.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/package_tree.h"

namespace nativepackage {
namespace {

using testkit::PackageTree;

void overwrite(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The six streaming programs of the flat layout.
void addFlatStreaming(PackageTree& tree) {
  for (std::string_view p : {kStreamSenderPath, kStreamCapturePath, kStreamEncoderPath,
                             kStreamAudioPath, kStdioHostPath, kFileBridgePath}) {
    tree.Program(p);
  }
}

void addDualStreaming(PackageTree& tree) {
  for (std::string_view arch : {"amd64", "arm64"}) {
    for (std::string_view name :
         {"qs-stream-sender", "qs-native-capture", "qs-vpx-encode", "qs-wasapi-process-loopback",
          "qs-virtual-file-stdio-host", "qs-virtual-file-bridge"}) {
      tree.Program("bin/media/" + std::string(arch) + "/" + std::string(name));
    }
  }
}

class NativePackageTest : public ::testing::Test {
 protected:
  platform::ScratchDir scratch_;
  PackageTree tree_{scratch_ / "package"};

  base::Result<VerifiedProductNativePackage> verify() {
    return verifyProductNativePackage(tree_.ManifestPath(), tree_.ManifestSHA256());
  }
};

TEST_F(NativePackageTest, MinimalPackageVerifies) {
  tree_.Program(kE2EEPath);
  tree_.Program(kConsentDialogPath);
  tree_.File("core/lib/helper.py", "x = 1\n");
  ASSERT_FALSE(tree_.Write());
  const VerifiedProductNativePackage p = ASSERT_VALUE(verify());
  EXPECT_EQ(p.manifestPath, tree_.ManifestPath());
  EXPECT_EQ(p.sourceCommit, tree_.sourceCommit);
  EXPECT_EQ(p.expectedHash, tree_.ManifestSHA256());
  EXPECT_EQ(p.productRealm, "quorvel.test");
  EXPECT_EQ(p.python, tree_.PathOf("python/bin/python3"));
  EXPECT_EQ(p.core, tree_.PathOf("core/qs_core.py"));
  EXPECT_EQ(p.e2ee, tree_.PathOf("bin/qs-e2ee"));
  EXPECT_EQ(p.consentDialog, tree_.PathOf("bin/qs-consent-dialog"));
  EXPECT_EQ(p.streamSender, "");
  EXPECT_EQ(p.streamCapture, "");
  EXPECT_EQ(p.streamEncoder, "");
  EXPECT_EQ(p.streamAudio, "");
  EXPECT_EQ(p.streamInput, "");
  EXPECT_FALSE(p.macOSMediaPreflight);
}

// The built-in digest is the shipped manifest's, or empty when the build set
// none: either way it is not this test tree's, and an empty one is no digest.
TEST_F(NativePackageTest, BuiltInDigestRejectsOtherManifests) {
  ASSERT_FALSE(tree_.Write());
  EXPECT_RESULT_ERROR(
      verifyProductNativePackage(tree_.ManifestPath(), productNativeManifestDigest()),
      ErrManifestIdentity);
  EXPECT_RESULT_ERROR(verifyProductNativePackage(tree_.ManifestPath(), ""), ErrManifestIdentity);
}

struct Refusal {
  const char* what;
  std::function<void(PackageTree&)> before;  // changes the tree before it is written
  std::function<void(PackageTree&)> after;   // changes the disk after the manifest digest is taken
  std::function<std::string(const PackageTree&)> digest;  // else the written manifest's
  base::Error want;
};

TEST_F(NativePackageTest, Refusals) {
  const auto none = [](PackageTree&) {};
  const std::vector<Refusal> cases = {
      {"one changed byte", none,
       [](PackageTree& t) {
         std::string m = read(t.ManifestPath());
         m[m.size() / 2] ^= 0x01;
         overwrite(t.ManifestPath(), m);
       },
       nullptr, ErrManifestIdentity},
      {"one extra space", none,
       [](PackageTree& t) { overwrite(t.ManifestPath(), read(t.ManifestPath()) + " "); }, nullptr,
       ErrManifestIdentity},
      {"4194305 bytes with a matching digest",
       [](PackageTree& t) {
         std::string m = t.ManifestJSON();
         m.append(4194305 - m.size(), ' ');
         t.manifestOverride = m;
       },
       none, nullptr, ErrManifestIdentity},
      {"upper-case digest", none, none,
       [](const PackageTree& t) {
         std::string d = t.ManifestSHA256();
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       },
       ErrManifestIdentity},
      {"all-zero digest", none, none, [](const PackageTree&) { return std::string(64, '0'); },
       ErrManifestIdentity},
      {"manifest is a link", none,
       [](PackageTree& t) {
         const std::string real = t.Root() + "/../real-manifest.json";
         std::filesystem::rename(t.ManifestPath(), real);
         std::filesystem::create_symlink(real, t.ManifestPath());
       },
       nullptr, ErrManifest},
      {"33 roots",
       [](PackageTree& t) {
         for (int i = 0; t.roots.size() < 33; ++i) t.roots.push_back("r" + std::to_string(i));
       },
       none, nullptr, ErrManifestContent},
      {"0 files", [](PackageTree& t) { t.entries.clear(); }, none, nullptr, ErrManifestContent},
      {"16385 files",
       [](PackageTree& t) {
         while (t.entries.size() < 16385) {
           t.File("core/f" + std::to_string(t.entries.size()), "").onDisk = false;
         }
       },
       none, nullptr, ErrManifestContent},
      {"platform windows", [](PackageTree& t) { t.platform = "windows"; }, none, nullptr,
       ErrManifestContent},
      {"macOS media preflight", [](PackageTree& t) { t.macOSMediaPreflight = true; }, none, nullptr,
       ErrManifestContent},
      {"upper-case commit", [](PackageTree& t) { t.sourceCommit = std::string(40, 'C'); }, none,
       nullptr, ErrManifestContent},
      {"empty realm", [](PackageTree& t) { t.productRealm = ""; }, none, nullptr,
       ErrManifestContent},
      {"path with doubled slash", [](PackageTree& t) { t.File("core//x", "").onDisk = false; },
       none, nullptr, ErrManifestPath},
      {"path climbing out", [](PackageTree& t) { t.File("core/../x", "").onDisk = false; }, none,
       nullptr, ErrManifestPath},
      {"paths differing in case",
       [](PackageTree& t) {
         t.File("core/Data.txt", "a");
         t.File("core/data.txt", "b");
       },
       none, nullptr, ErrCaseAmbiguousPath},
      {"root with a slash", [](PackageTree& t) { t.roots.push_back("a/b"); }, none, nullptr,
       ErrManifestRoot},
      {"roots differing in case", [](PackageTree& t) { t.roots.push_back("Core"); }, none, nullptr,
       ErrDuplicateRoot},
      {"root missing on disk", [](PackageTree& t) { t.roots.push_back("absent"); },
       [](PackageTree& t) { std::filesystem::remove(t.PathOf("absent")); }, nullptr,
       ErrRootUnavailable},
      {"root is a link", [](PackageTree& t) { t.roots.push_back("linked"); },
       [](PackageTree& t) {
         std::filesystem::remove(t.PathOf("linked"));
         std::filesystem::create_directory_symlink("core", t.PathOf("linked"));
       },
       nullptr, ErrRootUnavailable},
      {"unlisted file", [](PackageTree& t) { t.File("core/stray.py", "").listed = false; }, none,
       nullptr, ErrUnlistedFile},
      {"on-disk name differs in case",
       [](PackageTree& t) {
         t.File("core/Name.py", "").onDisk = false;
         t.File("core/name.py", "").listed = false;
       },
       none, nullptr, ErrUnlistedFile},
      {"listed file missing", [](PackageTree& t) { t.File("core/gone.py", "").onDisk = false; },
       none, nullptr, ErrUnavailableFile},
      {"listed outside every root",
       [](PackageTree& t) {
         t.File("extra/file", "");
         t.roots.erase(std::find(t.roots.begin(), t.roots.end(), "extra"));
       },
       none, nullptr, ErrUnavailableFile},
      {"sparse file one byte over 512 MiB",
       [](PackageTree& t) { t.File("core/big.bin", "").bytes = 536870913; },
       [](PackageTree& t) {
         ASSERT_EQ(::truncate(t.PathOf("core/big.bin").c_str(), 536870913), 0);
       },
       nullptr, ErrFileMetadata},
      {"size differs from the manifest",
       [](PackageTree& t) { t.File("core/a.py", "abc").bytes = 4; }, none, nullptr,
       ErrFileMetadata},
      {"directory where a file is listed",
       [](PackageTree& t) {
         t.File("core/dir", "").onDisk = false;
         t.File("core/dir/inner", "").listed = false;
       },
       none, nullptr, ErrUnlistedFile},
      {"content changed after listing", none,
       [](PackageTree& t) { overwrite(t.PathOf("core/qs_core.py"), "print('CORE')\n"); }, nullptr,
       ErrFileIdentity},
      {"symlink listed as a file", [](PackageTree& t) { t.File("core/link", ""); },
       [](PackageTree& t) {
         std::filesystem::remove(t.PathOf("core/link"));
         std::filesystem::create_symlink("qs_core.py", t.PathOf("core/link"));
       },
       nullptr, ErrFileMetadata},
      {"file listed as a symlink", [](PackageTree& t) { t.Symlink("core/link", "qs_core.py"); },
       [](PackageTree& t) {
         std::filesystem::remove(t.PathOf("core/link"));
         overwrite(t.PathOf("core/link"), "");
       },
       nullptr, ErrSymlinkMetadata},
      {"symlink with another target",
       [](PackageTree& t) { t.Symlink("core/link", "qs_core.py").manifestTarget = "other.py"; },
       none, nullptr, ErrSymlinkIdentity},
      {"symlink with an absolute target",
       [](PackageTree& t) { t.Symlink("core/link", "/etc/passwd"); }, none, nullptr,
       ErrSymlinkMetadata},
      {"symlink escaping the package",
       [](PackageTree& t) { t.Symlink("core/link", "../../outside.txt"); },
       [](PackageTree& t) { overwrite(t.Root() + "/../outside.txt", "outside\n"); }, nullptr,
       ErrSymlinkEscaped},
      {"dangling symlink", [](PackageTree& t) { t.Symlink("core/link", "../python/absent"); }, none,
       nullptr, ErrSymlinkEscaped},
      {"unknown entry type", [](PackageTree& t) { t.File("core/fifo", "").type = "pipe"; }, none,
       nullptr, ErrFileType},
      {"interpreter not executable", [](PackageTree& t) { t.File(t.python, "#!\n"); }, none,
       nullptr, ErrPythonRole},
      {"core not listed", [](PackageTree& t) { t.core = "core/absent.py"; }, none, nullptr,
       ErrCoreRole},
      {"sender not executable",
       [](PackageTree& t) {
         addFlatStreaming(t);
         t.File(kStreamSenderPath, "");
       },
       none, nullptr, ErrSenderRole},
      {"capture missing",
       [](PackageTree& t) {
         addFlatStreaming(t);
         t.Remove(kStreamCapturePath);
       },
       none, nullptr, ErrStreamingIncomplete},
      {"file bridge not executable",
       [](PackageTree& t) {
         addFlatStreaming(t);
         t.File(kFileBridgePath, "");
       },
       none, nullptr, ErrStreamingIncomplete},
      {"flat and dual media",
       [](PackageTree& t) {
         addDualStreaming(t);
         t.Program(kStreamSenderPath);
       },
       none, nullptr, ErrMixedMedia},
      {"dialog renderer not executable", [](PackageTree& t) { t.File(kConsentDialogPath, ""); },
       none, nullptr, ErrConsentRole},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ScratchDir scratch;
    PackageTree tree(scratch / "package");
    c.before(tree);
    ASSERT_FALSE(tree.Write());
    c.after(tree);
    const std::string digest = c.digest ? c.digest(tree) : tree.ManifestSHA256();
    EXPECT_RESULT_ERROR(verifyProductNativePackage(tree.ManifestPath(), digest), c.want);
  }
}

TEST_F(NativePackageTest, ManifestReachedThroughLinkedDirectoryIsAccepted) {
  ASSERT_FALSE(tree_.Write());
  const std::string linked = scratch_ / "linked";
  std::filesystem::create_directory_symlink(tree_.Root(), linked);
  const VerifiedProductNativePackage p = ASSERT_VALUE(
      verifyProductNativePackage(linked + "/QS_NATIVE_RUNTIME.json", tree_.ManifestSHA256()));
  EXPECT_EQ(p.manifestPath, tree_.ManifestPath());
  EXPECT_EQ(p.python, tree_.PathOf("python/bin/python3"));
}

TEST_F(NativePackageTest, SymlinkIntoSiblingRootIsAccepted) {
  tree_.Program(kE2EEPath);
  tree_.Symlink("core/e2ee-link", "../bin/qs-e2ee");
  ASSERT_FALSE(tree_.Write());
  ASSERT_VALUE(verify());
}

// The walk holds one descriptor for each directory level it is inside, no
// more: a deep tree verifies with a descriptor limit just above its depth.
TEST_F(NativePackageTest, DeepTreeNeedsOneDescriptorPerLevel) {
  constexpr int kDepth = 48;
  std::string path = "core";
  for (int i = 0; i < kDepth; ++i) path += "/d";
  tree_.File(path + "/leaf.py", "x\n");
  ASSERT_FALSE(tree_.Write());

  // The lowest limit that leaves kDepth + 8 descriptor numbers free.
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.insert(std::stoi(e.path().filename().string()));
  }
  int limit = 0;
  for (int free = 0; free < kDepth + 8; ++limit) {
    if (!open.contains(limit)) ++free;
  }
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const base::Result<VerifiedProductNativePackage> verified = verify();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_VALUE(verified);
}

TEST_F(NativePackageTest, FlatStreamingResolves) {
  addFlatStreaming(tree_);
  ASSERT_FALSE(tree_.Write());
  const VerifiedProductNativePackage p = ASSERT_VALUE(verify());
  EXPECT_EQ(p.streamSender, tree_.PathOf("bin/qs-stream-sender"));
  EXPECT_EQ(p.streamCapture, tree_.PathOf("bin/qs-native-capture"));
  EXPECT_EQ(p.streamEncoder, tree_.PathOf("bin/qs-vpx-encode"));
  EXPECT_EQ(p.streamAudio, tree_.PathOf("bin/qs-wasapi-process-loopback"));
  EXPECT_EQ(p.streamInput, "");
}

TEST_F(NativePackageTest, DualStreamingResolvesForThisMachine) {
  addDualStreaming(tree_);
  ASSERT_FALSE(tree_.Write());
  const std::string arch = ASSERT_VALUE(productNativeMediaArchitecture());
  const VerifiedProductNativePackage p = ASSERT_VALUE(verify());
  EXPECT_EQ(p.streamSender, tree_.PathOf("bin/media/" + arch + "/qs-stream-sender"));
  EXPECT_EQ(p.streamCapture, tree_.PathOf("bin/media/" + arch + "/qs-native-capture"));
  EXPECT_EQ(p.streamEncoder, tree_.PathOf("bin/media/" + arch + "/qs-vpx-encode"));
  EXPECT_EQ(p.streamAudio, tree_.PathOf("bin/media/" + arch + "/qs-wasapi-process-loopback"));
}

TEST(StreamingRoles, EachMissingDualProgramFailsOnEitherArchitecture) {
  std::vector<ListedEntry> full;
  for (std::string_view arch : {"amd64", "arm64"}) {
    for (std::string_view name :
         {"qs-stream-sender", "qs-native-capture", "qs-vpx-encode", "qs-wasapi-process-loopback",
          "qs-virtual-file-stdio-host", "qs-virtual-file-bridge"}) {
      full.push_back({"bin/media/" + std::string(arch) + "/" + std::string(name), true, true});
    }
  }
  ASSERT_EQ(full.size(), 12u);
  for (std::string_view machine : {"amd64", "arm64"}) {
    const StreamingRoles roles = ASSERT_VALUE(productManifestStreamingRoles(full, machine));
    EXPECT_EQ(roles.sender, "bin/media/" + std::string(machine) + "/qs-stream-sender");
    EXPECT_EQ(roles.required.size(), 6u);
    for (std::size_t missing = 0; missing < full.size(); ++missing) {
      std::vector<ListedEntry> entries = full;
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(missing));
      EXPECT_RESULT_ERROR(productManifestStreamingRoles(entries, machine), ErrDualMediaIncomplete)
          << machine << " without " << full[missing].path;
      entries = full;
      entries[missing].executable = false;
      EXPECT_RESULT_ERROR(productManifestStreamingRoles(entries, machine), ErrDualMediaIncomplete);
    }
  }
  EXPECT_RESULT_ERROR(productManifestStreamingRoles(full, "ppc64"),
                      ErrMediaArchitectureUnavailable);
}

TEST_F(NativePackageTest, RevalidateSeesAnyChange) {
  tree_.Program(kE2EEPath);
  tree_.File("core/unrelated.txt", "one\n");
  ASSERT_FALSE(tree_.Write());
  const VerifiedProductNativePackage p = ASSERT_VALUE(verify());
  const auto started = ASSERT_VALUE(p.revalidate());
  EXPECT_EQ(started.python, p.python);
  EXPECT_EQ(started.core, p.core);
  const auto opaque = ASSERT_VALUE(p.revalidateTemporaryOPAQUE());
  EXPECT_EQ(opaque.e2ee, p.e2ee);

  overwrite(tree_.PathOf("python/bin/python3"), "#!/bin/sh\nexit 1\n");
  EXPECT_RESULT_ERROR(p.revalidate(), ErrChangedBeforeStart);
  EXPECT_RESULT_ERROR(p.revalidateTemporaryOPAQUE(), ErrChangedBeforeOPAQUE);
  ASSERT_FALSE(tree_.Write());
  ASSERT_VALUE(p.revalidate());  // same bytes again

  overwrite(tree_.PathOf("core/unrelated.txt"), "two\n");
  EXPECT_RESULT_ERROR(p.revalidate(), ErrChangedBeforeStart);
}

TEST(NativePackageOPAQUE, RevalidateRequiresStoredE2EE) {
  platform::ScratchDir scratch;
  PackageTree tree(scratch / "package");
  ASSERT_FALSE(tree.Write());
  const VerifiedProductNativePackage p =
      ASSERT_VALUE(verifyProductNativePackage(tree.ManifestPath(), tree.ManifestSHA256()));
  ASSERT_EQ(p.e2ee, "");
  EXPECT_RESULT_ERROR(p.revalidateTemporaryOPAQUE(), ErrChangedBeforeOPAQUE);
}

TEST(ProductPaths, Rules) {
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"bin/qs-e2ee", true},
      {"a/b_c+d@e.f-g", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../a", false},
      {"a/../b", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {"/a", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validProductRelativePath(c.path), c.valid) << c.path;
  EXPECT_TRUE(validProductRelativeTarget("../core/x"));
  EXPECT_TRUE(validProductRelativeTarget("a/../../b"));
  EXPECT_FALSE(validProductRelativeTarget("a/.."));
  EXPECT_FALSE(validProductRelativeTarget("/abs"));
  EXPECT_FALSE(validProductRelativeTarget("a\\b"));
  EXPECT_EQ(ASSERT_VALUE(productManifestPath("/pkg", "bin/x")), "/pkg/bin/x");
  EXPECT_RESULT_ERROR(productManifestPath("/pkg", "../x"), ErrInvalidPackagePath);
  EXPECT_TRUE(validProductSHA256(std::string(63, '0') + "1"));
  EXPECT_FALSE(validProductSHA256(std::string(63, '0') + "A"));
  EXPECT_FALSE(validProductSHA256(std::string(65, 'a')));
  EXPECT_TRUE(validProductCommit(std::string(40, '0')));
  EXPECT_FALSE(validProductCommit(std::string(39, 'a')));
  EXPECT_EQ(productSHA256(base::AsBytes(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BoundedFile, ReadAndHash) {
  platform::ScratchDir scratch;
  const std::string path = scratch / "f";
  overwrite(path, "hello");
  base::SecretBytes bytes = ASSERT_VALUE(readBoundedProductFile(path, 5));
  EXPECT_EQ(base::AsString(bytes.view()), "hello");
  EXPECT_RESULT_ERROR(readBoundedProductFile(path, 4), ErrBoundedRegularFile);
  EXPECT_RESULT_ERROR(readBoundedProductFile(scratch.path(), 10), ErrBoundedRegularFile);
  const FileHash hash = ASSERT_VALUE(hashBoundedProductFile(path, 5));
  EXPECT_EQ(hash.bytes, 5u);
  EXPECT_EQ(hash.sha256, productSHA256(base::AsBytes(std::string_view("hello"))));
  std::filesystem::create_symlink(path, scratch / "link");
  EXPECT_FALSE(readBoundedProductFile(scratch / "link", 10).has_value());
  EXPECT_RESULT_ERROR(resolvedProductRegularFile(scratch / "link"), ErrRealRegularFile);
  EXPECT_EQ(ASSERT_VALUE(resolvedProductRegularFile(path)), path);
}

}  // namespace
}  // namespace nativepackage
