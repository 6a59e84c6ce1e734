#include "companion/cspvault/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "companion/cspvault/filenames.h"
#include "companion/cspvault/format.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/internal/platform/system_error.h"
#include "testkit/error_assert.h"

namespace cspvault {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (d) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class VaultRoot : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }
  void Initialized() { ASSERT_FALSE(io.initialize()); }

  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  pathVaultRootIO io{root};
};

TEST_F(VaultRoot, InitializeCreatesAnOwnerOnlyTree) {
  mode_t old = ::umask(0);  // a permissive umask must not widen anything
  base::Error err = io.initialize();
  ::umask(old);
  ASSERT_FALSE(err) << err;
  for (const char* sub : {"", "/records", "/manifests", "/heads"})
    EXPECT_EQ(ModeOf(root + sub), 0700u) << sub;
  EXPECT_FALSE(io.validate());
  EXPECT_FALSE(io.initialize()) << "an existing owner-only tree is accepted";
}

TEST_F(VaultRoot, RootChecks) {
  EXPECT_EQ(pathVaultRootIO("vault").initialize().Message(),
            "portable vault root must be absolute");
  EXPECT_TRUE(base::Is(pathVaultRootIO("").validate(), ErrRootNotAbsolute));

  // A pre-existing group-readable root is refused and left as it was.
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  ::chmod(root.c_str(), 0750);
  EXPECT_TRUE(base::Is(io.initialize(), ErrNotOwnerOnly));
  EXPECT_EQ(ModeOf(root), 0750u);
  EXPECT_TRUE(Names(root).empty());

  // A link as the root itself is refused; nothing is made behind it.
  ::chmod(root.c_str(), 0700);
  ASSERT_EQ(::symlink(root.c_str(), (scratch / "link").c_str()), 0);
  EXPECT_TRUE(base::Is(pathVaultRootIO(scratch / "link").initialize(), ErrReparsePoint));
  EXPECT_TRUE(base::Is(pathVaultRootIO(scratch / "link").validate(), ErrReparsePoint));
  EXPECT_TRUE(Names(root).empty());

  // A file where the root should be.
  WriteFile(scratch / "file", "x");
  EXPECT_TRUE(base::Is(pathVaultRootIO(scratch / "file").initialize(), ErrFileType));
}

// A home folder reached through a link: links among the root's ancestors are
// followed, and every operation works through them.
TEST_F(VaultRoot, LinkedAncestorIsFollowed) {
  ASSERT_EQ(::mkdir((scratch / "real-home").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real-home", (scratch / "home").c_str()), 0);
  pathVaultRootIO linked(scratch / "home/./vault");
  ASSERT_FALSE(linked.initialize());
  ASSERT_FALSE(linked.validate());
  auto held = linked.lock();
  ASSERT_TRUE(held) << held.error();
  ASSERT_FALSE(linked.publishImmutable("records", "a", base::AsBytes("x")));
  ASSERT_FALSE(linked.replaceHead(kHeadFileName, base::AsBytes("h")));
  EXPECT_EQ(ASSERT_VALUE(linked.listRegular("records")), std::vector<std::string>{"a"});
  EXPECT_EQ(base::AsString(ASSERT_VALUE(linked.readRegular("heads", kHeadFileName, 10))), "h");
  ASSERT_FALSE(linked.removeRegular("records", "a"));
  EXPECT_EQ(Names(scratch / "real-home/vault"),
            (std::vector<std::string>{"heads", "manifests", "records", "vault.lock"}));
  EXPECT_FALSE((*held)->Close());
}

TEST_F(VaultRoot, RefusesAFileSystemThatIsNotALocalDisk) {
  struct stat st{};
  if (::stat("/dev/shm", &st) != 0) GTEST_SKIP() << "no /dev/shm";
  std::string tmpfsRoot = "/dev/shm/qs-vault-test-" + std::to_string(::getpid());
  EXPECT_TRUE(base::Is(pathVaultRootIO(tmpfsRoot).initialize(), ErrRootFileSystem));
  EXPECT_FALSE(Exists(tmpfsRoot));
}

TEST_F(VaultRoot, SymlinkedRecordsDirectoryIsRefused) {
  Initialized();
  ASSERT_EQ(::mkdir((scratch / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::rmdir((root + "/records").c_str()), 0);
  ASSERT_EQ(::symlink((scratch / "elsewhere").c_str(), (root + "/records").c_str()), 0);
  EXPECT_EQ(io.validate().Message(), "portable vault reparse point rejected");
  EXPECT_TRUE(base::Is(io.initialize(), ErrReparsePoint));
  EXPECT_TRUE(base::Is(io.publishImmutable("records", "a", base::AsBytes("x")), ErrReparsePoint));
  EXPECT_TRUE(Names(scratch / "elsewhere").empty());
}

TEST_F(VaultRoot, GroupReadableSubdirectoryIsRefused) {
  Initialized();
  ::chmod((root + "/manifests").c_str(), 0750);
  EXPECT_TRUE(base::Is(io.validate(), ErrNotOwnerOnly));
  EXPECT_TRUE(base::Is(io.initialize(), ErrNotOwnerOnly));
  EXPECT_EQ(ModeOf(root + "/manifests"), 0750u);
}

TEST_F(VaultRoot, LockExcludesEveryOtherOpen) {
  Initialized();
  auto first = io.lock();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ModeOf(root + "/vault.lock"), 0600u);

  // Same process, same and another pathVaultRootIO.
  auto second = io.lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "portable vault is already locked");
  EXPECT_TRUE(base::Is(testkit::ErrorOf(pathVaultRootIO(root).lock()), ErrAlreadyLocked));

  // Another process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = pathVaultRootIO(root).lock();
    ::_exit(!other && base::Is(other.error(), ErrAlreadyLocked) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE((*first)->Close()) << "a second Close is harmless";
  auto again = io.lock();
  ASSERT_TRUE(again) << again.error();

  // The other way round: a lock held by another process keeps this one out.
  EXPECT_FALSE((*again)->Close());
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = pathVaultRootIO(root).lock();
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io.lock()), ErrAlreadyLocked));
  (void)!::write(done[1], "x", 1);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  auto afterChild = io.lock();
  EXPECT_TRUE(afterChild) << "the lock ends with the process that held it";
}

TEST_F(VaultRoot, PublishesOnceAndNeverReplaces) {
  Initialized();
  ASSERT_FALSE(io.publishImmutable("records", "one.vrec", base::AsBytes("first")));
  EXPECT_EQ(ReadFile(root + "/records/one.vrec"), "first");
  EXPECT_EQ(ModeOf(root + "/records/one.vrec"), 0600u);

  base::Error again = io.publishImmutable("records", "one.vrec", base::AsBytes("second"));
  ASSERT_TRUE(again);
  EXPECT_EQ(platform::ErrnoOf(again), EEXIST) << again;
  EXPECT_EQ(ReadFile(root + "/records/one.vrec"), "first");
  EXPECT_EQ(Names(root + "/records"), std::vector<std::string>{"one.vrec"})
      << "no staging file is left behind";

  ASSERT_FALSE(io.publishImmutable("", "vault-header.cbor", base::AsBytes("header")));
  EXPECT_EQ(ReadFile(root + "/vault-header.cbor"), "header");

  for (std::string_view name : {"", "a/b", "..", "."})
    EXPECT_TRUE(
        base::Is(io.publishImmutable("records", name, base::AsBytes("x")), ErrPublicationInputs))
        << name;
  EXPECT_TRUE(base::Is(io.publishImmutable("records", "empty", {}), ErrPublicationInputs));
  EXPECT_TRUE(base::Is(io.publishImmutable("../x", "a", base::AsBytes("x")), ErrPublicationInputs));
}

TEST_F(VaultRoot, ReplacesTheHeadInOneStep) {
  Initialized();
  ASSERT_FALSE(io.replaceHead("vault-head.cbor", base::AsBytes("head 1")));
  ASSERT_FALSE(io.replaceHead("vault-head.cbor", base::AsBytes("head 2")));
  EXPECT_EQ(ReadFile(root + "/heads/vault-head.cbor"), "head 2");
  EXPECT_EQ(ModeOf(root + "/heads/vault-head.cbor"), 0600u);
  EXPECT_EQ(Names(root + "/heads"), std::vector<std::string>{"vault-head.cbor"});
  EXPECT_EQ(io.replaceHead("other.cbor", base::AsBytes("x")).Message(),
            "head publication inputs rejected");
  EXPECT_TRUE(base::Is(io.replaceHead("vault-head.cbor", {}), ErrHeadPublicationInputs));
}

TEST_F(VaultRoot, ReadsWithinTheBound) {
  Initialized();
  WriteFile(root + "/records/empty", "");
  WriteFile(root + "/records/four", "1234");
  WriteFile(root + "/records/open", "1234", 0644);

  auto four = io.readRegular("records", "four", 4);
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(base::AsString(*four), "1234");
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io.readRegular("records", "four", 3)), ErrFileSize));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io.readRegular("records", "empty", 10)), ErrFileSize));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io.readRegular("records", "open", 10)), ErrNotOwnerOnly));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io.readRegular("records", "four", 0)), ErrReadInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io.readRegular("records", "a/b", 10)), ErrReadInputs));
  EXPECT_EQ(platform::ErrnoOf(testkit::ErrorOf(io.readRegular("records", "missing", 10))), ENOENT);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io.readRegular("", "records", 10)), ErrFileType));
}

TEST_F(VaultRoot, ListingRefusesAnythingButOwnerOnlyFiles) {
  Initialized();
  const std::string records = root + "/records";
  WriteFile(records + "/b", "x");
  WriteFile(records + "/a", "x");
  auto names = io.listRegular("records");
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  struct Intruder {
    const char* name;
    std::function<void(const std::string&)> make;
    base::Error want;
  };
  const std::vector<Intruder> intruders = {
      {"subdirectory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ErrFileType},
      {"symlink",
       [&](const std::string& p) { (void)!::symlink((records + "/a").c_str(), p.c_str()); },
       ErrReparsePoint},
      {"group-readable", [](const std::string& p) { WriteFile(p, "x", 0640); }, ErrNotOwnerOnly},
      {"second link",
       [&](const std::string& p) { (void)!::link((records + "/a").c_str(), p.c_str()); },
       ErrFileType},
  };
  for (const auto& intruder : intruders) {
    std::string path = records + "/z";
    intruder.make(path);
    auto got = io.listRegular("records");
    ASSERT_FALSE(got) << intruder.name;
    EXPECT_TRUE(base::Is(got.error(), intruder.want)) << intruder.name << ": " << got.error();
    ::rmdir(path.c_str());
    ::unlink(path.c_str());
  }
  EXPECT_TRUE(io.listRegular("records"));
}

TEST_F(VaultRoot, RemovesOnlyCheckedFiles) {
  Initialized();
  const std::string records = root + "/records";
  ASSERT_FALSE(io.publishImmutable("records", "gone", base::AsBytes("x")));
  ASSERT_FALSE(io.removeRegular("records", "gone"));
  EXPECT_FALSE(Exists(records + "/gone"));
  EXPECT_EQ(platform::ErrnoOf(io.removeRegular("records", "gone")), ENOENT);

  WriteFile(scratch / "target", "keep");
  ASSERT_EQ(::symlink((scratch / "target").c_str(), (records + "/link").c_str()), 0);
  EXPECT_EQ(io.removeRegular("records", "link").Message(),
            "portable vault removal target rejected");
  EXPECT_TRUE(Exists(records + "/link"));
  EXPECT_EQ(ReadFile(scratch / "target"), "keep");

  WriteFile(records + "/open", "x", 0644);
  EXPECT_TRUE(base::Is(io.removeRegular("records", "open"), ErrRemovalTarget));
  EXPECT_TRUE(Exists(records + "/open"));
  ::mkdir((records + "/dir").c_str(), 0700);
  EXPECT_TRUE(base::Is(io.removeRegular("records", "dir"), ErrRemovalTarget));

  // Another owner (needs the privilege to give files away).
  if (::geteuid() == 0) {
    WriteFile(records + "/foreign", "x");
    ASSERT_EQ(::chown((records + "/foreign").c_str(), 12345, 12345), 0);
    EXPECT_TRUE(base::Is(testkit::ErrorOf(io.readRegular("records", "foreign", 10)), ErrOwner));
    EXPECT_TRUE(base::Is(io.removeRegular("records", "foreign"), ErrRemovalTarget));
    EXPECT_TRUE(Exists(records + "/foreign"));
  }

  EXPECT_TRUE(base::Is(io.removeRegular("records", "a/b"), ErrRemovalInputs));
  EXPECT_TRUE(base::Is(io.removeRegular("records", ""), ErrRemovalInputs));
}

}  // namespace
}  // namespace cspvault
