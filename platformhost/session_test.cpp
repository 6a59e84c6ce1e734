#include "platformhost/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/testing/scripted_random.h"
#include "platformhost/host_testing.h"
#include "platformhost/paths.h"

namespace platformhost {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const char kMinimal[] = R"({"endpoint":"e","token":"t","session_id":"s","workspace":"ws"})";

std::string Padded(std::size_t size) {
  std::string text = kMinimal;
  text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

TEST(Paths, LexicalForms) {
  EXPECT_EQ(CleanPath("/a/./b//c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(RelativePath("/a/b", "/a/b"), ".");
  EXPECT_EQ(RelativePath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(RelativePath("/a/b", "/a/bc"), "../bc");
  EXPECT_EQ(RelativePath("/a/b", "/a"), "..");
  EXPECT_EQ(RelativePath("/", "/x"), "x");
  EXPECT_FALSE(StaysInside(".."));
  EXPECT_FALSE(StaysInside("../x"));
  EXPECT_TRUE(StaysInside("..x"));
}

TEST(ReadSession, DescriptorBounds) {
  TempDir dir;
  std::string path = dir / "d.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* want;  // nullptr: read
  } cases[] = {
      {"65536 bytes", [&] { WriteFile(path, Padded(65536)); }, nullptr},
      {"65537 bytes", [&] { WriteFile(path, Padded(65537)); },
       "session descriptor must be a bounded regular file"},
      {"directory", [&] { ::mkdir(path.c_str(), 0700); },
       "session descriptor must be a bounded regular file"},
      {"link",
       [&] {
         WriteFile(dir / "real.json", kMinimal);
         ::symlink((dir / "real.json").c_str(), path.c_str());
       },
       "session descriptor must be a bounded regular file"},
      {"group-writable file", [&] { WriteFile(path, kMinimal, 0620); },
       "session descriptor must be a bounded regular file"},
      {"others-writable file", [&] { WriteFile(path, kMinimal, 0602); },
       "session descriptor must be a bounded regular file"},
      {"group-writable directory",
       [&] {
         WriteFile(path, kMinimal);
         ::chmod(dir.path().c_str(), 0770);
       },
       "session descriptor must be a bounded regular file"},
      {"not an object", [&] { WriteFile(path, "[]"); }, "JSON text is not an object"},
      {"no endpoint", [&] { WriteFile(path, R"({"token":"t"})"); }, "session endpoint missing"},
      {"token not a string", [&] { WriteFile(path, R"({"endpoint":"e","token":1})"); },
       "session token missing"},
      {"empty session id",
       [&] { WriteFile(path, R"({"endpoint":"e","token":"t","session_id":""})"); },
       "session session_id missing"},
      {"no workspace", [&] { WriteFile(path, R"({"endpoint":"e","token":"t","session_id":"s"})"); },
       "session workspace missing"},
      {"repeated member, last wins",
       [&] {
         WriteFile(
             path,
             R"({"endpoint":"e","token":"t","session_id":"s","workspace":"","workspace":"w"})");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    ::chmod(dir.path().c_str(), 0700);
    ::rmdir(path.c_str());
    ::unlink(path.c_str());
    c.make();
    auto session = readSession(path);
    if (c.want == nullptr) {
      EXPECT_TRUE(session) << c.name << ": " << session.error().Message();
    } else {
      ASSERT_FALSE(session) << c.name;
      EXPECT_EQ(session.error().Message(), c.want) << c.name;
    }
  }
  ::chmod(dir.path().c_str(), 0700);
}

base::Result<std::string> Resolve(const std::string& descriptor, const std::string& workspace) {
  sessionConfig session;
  session.Set("workspace", base::ClassicValue::String(workspace));
  auto resolved = resolveSessionWorkspace(descriptor, session);
  if (resolved) {
    EXPECT_EQ(session.Find("workspace")->StringOr(), *resolved);
  }
  return resolved;
}

TEST(ResolveSessionWorkspace, InsideTheDescriptorDirectory) {
  TempDir dir;
  std::string descriptor = dir / "d.json";
  auto real = ResolvePath(dir.path());
  ASSERT_TRUE(real);

  auto relative = Resolve(descriptor, "ws/inner");
  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_EQ(*relative, *real + "/ws/inner");
  struct stat st{};
  ASSERT_EQ(::stat(relative->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The directory itself, and an absolute path inside it.
  EXPECT_EQ(*Resolve(descriptor, "."), *real);
  EXPECT_EQ(*Resolve(descriptor, dir / "abs"), *real + "/abs");

  // A relative descriptor path resolves against the current directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto fromRelative = Resolve("d.json", "rel");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(fromRelative);
  EXPECT_EQ(*fromRelative, *real + "/rel");

  // A link inside that stays inside is followed.
  ::mkdir((dir / "target").c_str(), 0700);
  ::symlink((dir / "target").c_str(), (dir / "alias").c_str());
  auto viaAlias = Resolve(descriptor, "alias/sub");
  ASSERT_TRUE(viaAlias) << viaAlias.error().Message();
  EXPECT_EQ(*viaAlias, *real + "/target/sub");
}

TEST(ResolveSessionWorkspace, RefusesWaysOut) {
  TempDir dir, outside;
  std::string descriptor = dir / "d.json";
  std::string sibling = dir.path().substr(dir.path().rfind('/') + 1) + "-sibling";
  auto up = Resolve(descriptor, "../" + sibling);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "workspace must remain inside the private session directory");
  EXPECT_FALSE(Exists("/tmp/" + sibling));
  auto other = Resolve(descriptor, outside.path());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "workspace must remain inside the private session directory");

  // A link inside the session directory that points outside: refused, and
  // nothing is created where it points.
  ::symlink(outside.path().c_str(), (dir / "out").c_str());
  auto escaped = Resolve(descriptor, "out/made/deeper");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().Message(), "resolved workspace escapes the private session directory");
  EXPECT_FALSE(Exists(outside / "made"));
  auto linkItself = Resolve(descriptor, "out");
  ASSERT_FALSE(linkItself);
  EXPECT_EQ(linkItself.error().Message(),
            "resolved workspace escapes the private session directory");
}

TEST(RandomToken, FortyThreeCharactersOfBase64url) {
  base::Bytes script(32, 0xFB);
  base::ScriptedRandom random(script);
  EXPECT_EQ(randomToken(random), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
}

// The native session file against the Python reference, byte for byte.
TEST(WriteRuntimeSession, MatchesTheReference) {
  TempDir dir;
  std::string descriptor = dir / "d.json";
  WriteFile(
      descriptor,
      R"({"endpoint":"tcp://core","token":"core-token","session_id":"s-1","workspace":"ws",)"
      R"("nested":{"z":[1,{"b":"<&>","a":null}],"a":{"y":true,"x":false}},)"
      R"("rep":1,"rep":{"last":"wins"},"numbers":[10,1.0,1.5,1e21,-0.25,1e-7],)"
      R"("text":"line\u2028sep\u2029 caf\u00e9 \"q\" \\ \n","e2ee_target":{"password":"inline-secret"}})");
  auto session = readSession(descriptor);
  ASSERT_TRUE(session) << session.error().Message();
  auto workspace = resolveSessionWorkspace(descriptor, *session);
  ASSERT_TRUE(workspace);
  auto path = writeRuntimeSessionFromPackage(descriptor, *session, 40123, "tok",
                                             PackageLayout::At(dir / "pkg"));
  ASSERT_TRUE(path) << path.error().Message();

  auto real = ResolvePath(dir.path());
  EXPECT_EQ(DirectoryOf(*path), dir.path());
  std::string name = path->substr(dir.path().size() + 1);
  EXPECT_EQ(name.rfind("native-session-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
  for (char c : name.substr(15, name.size() - 20))
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
  struct stat st{};
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string expected = dir / "expected.json";
  std::string command = "/usr/bin/python3 " +
                        testing::SourcePath("platformhost/testdata/native_session_reference.py") +
                        " " + descriptor + " " + *workspace + " tcp://127.0.0.1:40123 tok " +
                        expected;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(ReadFile(*path), ReadFile(expected));
}

TEST(WriteRuntimeSession, ExclusiveCreation) {
  TempDir dir;
  std::string descriptor = dir / "d.json";
  sessionConfig session;
  // Two sessions at once never share a file; each is new.
  auto first =
      writeRuntimeSessionFromPackage(descriptor, session, 1, "a", PackageLayout::At(dir.path()));
  auto second =
      writeRuntimeSessionFromPackage(descriptor, session, 2, "b", PackageLayout::At(dir.path()));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(ReadFile(*second), R"({"platform_host":{"endpoint":"tcp://127.0.0.1:2","token":"b"}})");
}

// A name that is taken, by a file or by a link (dangling or not), is never
// written through, replaced or removed.
TEST(WriteNewPrivateFile, NeverReplacesNorFollows) {
  TempDir dir;
  WriteFile(dir / "taken", "old");
  WriteFile(dir / "target", "kept");
  ::symlink((dir / "target").c_str(), (dir / "link").c_str());
  ::symlink((dir / "absent").c_str(), (dir / "dangling").c_str());
  for (const char* name : {"taken", "link", "dangling"}) {
    EXPECT_TRUE(WriteNewPrivateFile(dir / name, "new")) << name;
    EXPECT_TRUE(Exists(dir / name)) << name;
  }
  EXPECT_EQ(ReadFile(dir / "taken"), "old");
  EXPECT_EQ(ReadFile(dir / "target"), "kept");
  EXPECT_FALSE(Exists(dir / "absent"));
  EXPECT_FALSE(WriteNewPrivateFile(dir / "fresh", "new"));
  EXPECT_EQ(ReadFile(dir / "fresh"), "new");
}

// ---- Mobile sessions ----

const char kCommit[] = "0123456789abcdef0123456789abcdef01234567";
const char kTrust[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string Manifest(bool trust) {
  std::string m = std::string(R"({"format":"quorvel-stack-native-runtime-v1","source_commit":")") +
                  kCommit + "\"";
  if (trust)
    m += std::string(R"(,"product_public_trust_sha256":")") + kTrust +
         R"(","product_realm":"realm.example")";
  return m + "}";
}

struct MobileRun {
  base::Result<std::string> path;
  base::ClassicObject file;
};

MobileRun RunMobile(const TempDir& dir, bool trust, const std::string& extra) {
  ::mkdir((dir / "pkg").c_str(), 0700);
  WriteFile(dir / "pkg/QS_NATIVE_RUNTIME.json", Manifest(trust));
  sessionConfig session = *base::ReadClassicObject(
      R"({"endpoint":"e","token":"t","session_id":"s","workspace":"/w","mobile_companion_e2ee":{"k":"v"})" +
      extra + "}");
  MobileRun run{writeRuntimeSessionFromPackage(dir / "d.json", session, 7, "tok",
                                               PackageLayout::At(dir / "pkg")),
                {}};
  if (run.path) run.file = *base::ReadClassicObject(ReadFile(*run.path));
  return run;
}

TEST(WriteRuntimeSession, MobileWithoutProductTrust) {
  TempDir dir;
  auto run = RunMobile(dir, false, "");
  ASSERT_TRUE(run.path) << run.path.error().Message();
  EXPECT_EQ(run.file.Find("mobile_product_host"), nullptr);
  EXPECT_EQ(*base::WriteClassicJSON(*run.file.Find("mobile_companion_e2ee")),
            R"({"k":"v","sidecar_path":")" + dir.path() + R"(/pkg/bin/qs-e2ee"})");
  const auto* build = run.file.Find("companion_build")->AsObject();
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->Find("source_sha")->StringOr(), kCommit);
  EXPECT_EQ(build->Find("channel")->StringOr(), "debug");
  EXPECT_EQ(build->Find("artifact_delivery")->StringOr(), "embedded");
  EXPECT_EQ(build->Find("product_realm")->StringOr("x"), "");
  EXPECT_EQ(build->Find("artifact_set")->StringOr().size(), 64u);
}

TEST(WriteRuntimeSession, MobileWithProductTrust) {
  struct Case {
    const char* extra;
    const char* wantHost;  // nullptr: the error below
    const char* wantError;
  } cases[] = {
      {"",
       R"({"direct_lan_enabled":false,"display_name":"Telvora Companion","executable":"PKG/qs-companion",)"
       R"("exit_policy":"end","native_manifest":"PKG/QS_NATIVE_RUNTIME.json","realm":"realm.example"})",
       nullptr},
      {R"(,"companion_direct_lan_enabled":true,"companion_exit_policy":"park","artifact_delivery":"development_override")",
       R"({"direct_lan_enabled":true,"display_name":"Telvora Companion","executable":"PKG/qs-companion",)"
       R"("exit_policy":"park","native_manifest":"PKG/QS_NATIVE_RUNTIME.json","realm":"realm.example"})",
       nullptr},
      {R"(,"companion_direct_lan_enabled":"true","companion_exit_policy":"wait")",
       R"({"direct_lan_enabled":false,"display_name":"Telvora Companion","executable":"PKG/qs-companion",)"
       R"("exit_policy":"wait","native_manifest":"PKG/QS_NATIVE_RUNTIME.json","realm":"realm.example"})",
       nullptr},
      {R"(,"companion_exit_policy":"stay")", nullptr, "Companion exit policy is invalid"},
      {R"(,"companion_exit_policy":null)", nullptr, "Companion exit policy is invalid"},
      {R"(,"artifact_delivery":"download")", nullptr,
       "canonical Companion artifact delivery is invalid"},
      {R"(,"artifact_delivery":1)", nullptr, "canonical Companion artifact delivery is invalid"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto run = RunMobile(dir, true, c.extra);
    if (c.wantHost == nullptr) {
      ASSERT_FALSE(run.path) << c.extra;
      EXPECT_EQ(run.path.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(run.path) << c.extra << ": " << run.path.error().Message();
    std::string want = c.wantHost;
    for (auto at = want.find("PKG"); at != std::string::npos; at = want.find("PKG"))
      want.replace(at, 3, dir / "pkg");
    EXPECT_EQ(*base::WriteClassicJSON(*run.file.Find("mobile_product_host")), want) << c.extra;
    EXPECT_EQ(run.file.Find("companion_build")->AsObject()->Find("product_realm")->StringOr(),
              "realm.example");
  }
}

TEST(WriteRuntimeSession, MobileManifestFailureEndsTheSession) {
  TempDir dir;
  ::mkdir((dir / "pkg").c_str(), 0700);
  sessionConfig session = *base::ReadClassicObject(R"({"mobile_companion_e2ee":{}})");
  auto path = writeRuntimeSessionFromPackage(dir / "d.json", session, 7, "tok",
                                             PackageLayout::At(dir / "pkg"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "canonical Companion manifest is unavailable");
}

}  // namespace
}  // namespace platformhost
