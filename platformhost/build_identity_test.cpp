#include "platformhost/build_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/hash.h"
#include "platformhost/bounded_file.h"
#include "platformhost/host_testing.h"

namespace platformhost {
namespace {

using testing::TempDir;
using testing::WriteFile;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kTrust = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string Manifest(const std::string& commit, const std::string& trust,
                     const std::string& realm) {
  return R"({"format":"quorvel-stack-native-runtime-v1","source_commit":")" + commit +
         R"(","product_public_trust_sha256":")" + trust + R"(","product_realm":")" + realm + "\"}";
}

// A manifest padded with white space inside its object to exactly `size` bytes.
std::string ManifestOfSize(std::size_t size) {
  std::string m =
      R"({"format":"quorvel-stack-native-runtime-v1","source_commit":")" + kCommit + "\"}";
  m.insert(m.size() - 1, std::string(size - m.size(), ' '));
  return m;
}

TEST(CompanionBuildIdentity, ManifestRules) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"31 bytes", [](const std::string& p) { WriteFile(p, std::string(31, ' ')); },
       "canonical Companion manifest is unavailable"},
      {"32 bytes, not an object",
       [](const std::string& p) { WriteFile(p, std::string(30, ' ') + "[]"); },
       "canonical Companion build identity is invalid"},
      {"4 MiB", [](const std::string& p) { WriteFile(p, ManifestOfSize(4194304)); }, nullptr},
      {"4 MiB + 1", [](const std::string& p) { WriteFile(p, ManifestOfSize(4194305)); },
       "canonical Companion manifest is unavailable"},
      {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       "canonical Companion manifest is unavailable"},
      {"a link",
       [](const std::string& p) {
         WriteFile(p + ".real", Manifest(kCommit, "", ""));
         ::symlink((p + ".real").c_str(), p.c_str());
       },
       "canonical Companion manifest is unavailable"},
      {"no trust", [](const std::string& p) { WriteFile(p, Manifest(kCommit, "", "")); }, nullptr},
      {"trust", [](const std::string& p) { WriteFile(p, Manifest(kCommit, kTrust, "r")); },
       nullptr},
      {"names in another case",
       [](const std::string& p) {
         WriteFile(p, R"({"FORMAT":"quorvel-stack-native-runtime-v1","Source_Commit":")" + kCommit +
                          "\"}");
       },
       nullptr},
      {"upper-case commit",
       [](const std::string& p) {
         WriteFile(p, Manifest("0123456789ABCDEF0123456789abcdef01234567", "", ""));
       },
       "canonical Companion build identity is invalid"},
      {"upper-case trust",
       [](const std::string& p) {
         WriteFile(
             p, Manifest(kCommit,
                         "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff", "r"));
       },
       "canonical Companion build identity is invalid"},
      {"short commit",
       [](const std::string& p) { WriteFile(p, Manifest(kCommit.substr(1), "", "")); },
       "canonical Companion build identity is invalid"},
      {"other format",
       [](const std::string& p) {
         WriteFile(p, R"({"format":"quorvel-stack-native-runtime-v2","source_commit":")" + kCommit +
                          "\"}");
       },
       "canonical Companion build identity is invalid"},
      {"commit not a string",
       [](const std::string& p) {
         WriteFile(
             p,
             R"({"format":"quorvel-stack-native-runtime-v1","source_commit":12345678901234567890})");
       },
       "canonical Companion build identity is invalid"},
      {"realm of 128 bytes",
       [](const std::string& p) { WriteFile(p, Manifest(kCommit, kTrust, std::string(128, 'r'))); },
       nullptr},
      {"realm of 129 bytes",
       [](const std::string& p) { WriteFile(p, Manifest(kCommit, kTrust, std::string(129, 'r'))); },
       "canonical Companion build identity is invalid"},
      {"realm with a tab",
       [](const std::string& p) { WriteFile(p, Manifest(kCommit, kTrust, "a\\tb")); },
       "canonical Companion build identity is invalid"},
      {"trust without realm",
       [](const std::string& p) { WriteFile(p, Manifest(kCommit, kTrust, "")); },
       "canonical Companion build identity is invalid"},
      {"realm without trust",
       [](const std::string& p) { WriteFile(p, Manifest(kCommit, "", "r")); },
       "canonical Companion build identity is invalid"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir / "QS_NATIVE_RUNTIME.json";
    c.make(path);
    auto build = companionBuildIdentity(path, "embedded");
    if (c.want == nullptr) {
      EXPECT_TRUE(build) << c.name << ": " << build.error().Message();
    } else {
      ASSERT_FALSE(build) << c.name;
      EXPECT_EQ(build.error().Message(), c.want) << c.name;
    }
  }
}

TEST(CompanionBuildIdentity, IdentityObject) {
  TempDir dir;
  std::string path = dir / "m.json";
  std::string text = Manifest(kCommit, kTrust, "Realm 1") + "\n";
  WriteFile(path, text);
  auto build = companionBuildIdentity(path, "development_override");
  ASSERT_TRUE(build) << build.error().Message();
  EXPECT_TRUE(build->productTrust);
  EXPECT_EQ(build->realm, "Realm 1");
  std::string digest = base::ToHex(base::crypto::Sha256(base::AsBytes(text)));
  EXPECT_EQ(*base::WriteClassicJSON(build->identity),
            R"({"artifact_delivery":"development_override","artifact_set":")" + digest +
                R"(","channel":"debug","product_realm":"Realm 1","source_sha":")" + kCommit +
                "\"}");

  auto bad = companionBuildIdentity(path, "download");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "canonical Companion build identity is invalid");

  // Any byte of the file changes the artifact set: white space, member order.
  std::string previous = build->identity.Find("artifact_set")->StringOr();
  for (const std::string& variant :
       {Manifest(kCommit, kTrust, "Realm 1"), " " + Manifest(kCommit, kTrust, "Realm 1") + "\n"}) {
    WriteFile(path, variant);
    auto other = companionBuildIdentity(path, "embedded");
    ASSERT_TRUE(other);
    EXPECT_NE(other->identity.Find("artifact_set")->StringOr(), previous);
    previous = other->identity.Find("artifact_set")->StringOr();
  }
  WriteFile(path, R"({"source_commit":")" + kCommit +
                      R"(","format":"quorvel-stack-native-runtime-v1","product_realm":"Realm 1",)"
                      R"("product_public_trust_sha256":")" +
                      kTrust + "\"}");
  auto reordered = companionBuildIdentity(path, "embedded");
  ASSERT_TRUE(reordered);
  EXPECT_NE(reordered->identity.Find("artifact_set")->StringOr(), previous);
}

TEST(ReadBoundedRegularFileObserved, ChangesBetweenTheChecks) {
  TempDir dir;
  std::string path = dir / "f";
  struct Case {
    const char* name;
    std::function<void()> hook;
    const char* want;
  } cases[] = {
      {"untouched", [] {}, nullptr},
      {"grown while read",
       [&] {
         FILE* f = std::fopen(path.c_str(), "a");
         std::fputs("more", f);
         std::fclose(f);
       },
       "bounded regular file changed while reading"},
      {"swapped for another file",
       [&] {
         WriteFile(dir / "other", std::string(40, 'y'));
         std::rename((dir / "other").c_str(), path.c_str());
       },
       "bounded regular file changed while reading"},
      {"swapped for a link",
       [&] {
         WriteFile(dir / "other", std::string(40, 'y'));
         ::unlink(path.c_str());
         ::symlink((dir / "other").c_str(), path.c_str());
       },
       "bounded regular file changed while reading"},
      {"touched",
       [&] {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1, 5}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       "bounded regular file changed while reading"},
  };
  for (const auto& c : cases) {
    WriteFile(path, std::string(40, 'x'));
    auto bytes = readBoundedRegularFileObserved(path, 32, 64, c.hook);
    if (c.want == nullptr) {
      ASSERT_TRUE(bytes) << c.name;
      EXPECT_EQ(bytes->size(), 40u);
    } else {
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error().Message(), c.want) << c.name;
    }
  }
  // The manifest's own reading reports every such failure as unavailable.
  WriteFile(path, Manifest(kCommit, "", ""));
  auto build = companionBuildIdentity(path, "embedded", [&] {
    WriteFile(dir / "o", "x");
    std::rename((dir / "o").c_str(), path.c_str());
  });
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error().Message(), "canonical Companion manifest is unavailable");
}

}  // namespace
}  // namespace platformhost
