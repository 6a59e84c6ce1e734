#include "companion/cspbulk/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/recording_file_system.h"

namespace cspbulk {
namespace {

using testkit::ErrorOf;
using testkit::IsError;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::optional<struct stat> Lstat(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Always the same bytes: tests can plant the temporary name a publication
// will choose.
class FixedRandom : public base::Random {
 public:
  void Fill(base::MutableByteView buf) override { std::memset(buf.data(), 0xab, buf.size()); }
};
const std::string kFixedTemporaryName = ".qs-upload-abababababababababababababababab.tmp";

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_ / "ws";
    Open({});
    auto receive = ownerfile::EnsureDirectory(root_ + "/.qs-bulk-receive");
    ASSERT_TRUE(receive) << receive.error();
    receive_ = *receive;
  }

  void Open(WorkspaceOptions options) {
    auto ws = NewWorkspace(root_, MaxTransferSize, options);
    ASSERT_TRUE(ws) << ws.error();
    ws_ = *ws;
  }

  static Manifest ManifestFor(std::string id, std::string_view content) {
    return Manifest{.TransferID = std::move(id),
                    .Direction = DirectionUpload,
                    .TotalSize = content.size(),
                    .SHA256 = base::crypto::Sha256(base::AsBytes(content))};
  }

  // A verified file as the receive store leaves it.
  std::string Received(std::string_view name, std::string_view content) {
    std::string path = receive_ + "/" + std::string(name);
    WriteFile(path, content);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  platform::ScratchDir scratch_;
  std::string root_;
  std::string receive_;
  std::shared_ptr<Workspace> ws_;
};

// Every refusal a workspace destination can meet before the disk is looked
// at, through the whole authorisation path.
TEST_F(WorkspaceTest, DestinationPathRules) {
  struct Case {
    std::string path;
    base::Error want;  // no error: authorised
  };
  const std::vector<Case> cases = {
      {"a/b.txt", {}},
      {"./c.txt", {}},
      {"d\\e.txt", {}},
      {".qs-bulk-receive-old/x", {}},
      {"", ErrWorkspaceRelativePathRequired},
      {"\\x", ErrWorkspaceRelativePathRequired},
      {"C:x", ErrWorkspaceRelativePathRequired},
      {"C:\\x", ErrWorkspaceRelativePathRequired},
      {"z:/x", ErrWorkspaceRelativePathRequired},
      {".", ErrPathEscapesWorkspace},
      {"a/..", ErrPathEscapesWorkspace},
      {"../x", ErrPathEscapesWorkspace},
      {"a/../../b", ErrPathEscapesWorkspace},
      {"a\\..\\..\\b", ErrPathEscapesWorkspace},
      {".qs-bulk-receive", ErrPrivateReceivePathRejected},
      {".qs-bulk-receive/x", ErrPrivateReceivePathRejected},
      {".qs-bulk-receive\\x", ErrPrivateReceivePathRejected},
      {"x/../.qs-bulk-receive/y", ErrPrivateReceivePathRejected},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "transfer-" + std::to_string(100000000 + n++);
    base::Error err = ws_->AuthorizeUpload(c.path, ManifestFor(id, "x"));
    if (c.want)
      EXPECT_TRUE(IsError(err, c.want)) << "\"" << c.path << "\"";
    else
      EXPECT_FALSE(err) << "\"" << c.path << "\": " << err;
  }
}

TEST_F(WorkspaceTest, SlashAndBackslashNameTheSameFile) {
  ASSERT_EQ(::mkdir((root_ + "/a").c_str(), 0700), 0);
  WriteFile(root_ + "/a/b.txt", "old");
  EXPECT_TRUE(IsError(ws_->AuthorizeUpload("a\\b.txt", ManifestFor("transfer-0000000001", "x")),
                      ErrUploadDestinationExists));
  EXPECT_TRUE(IsError(ws_->AuthorizeUpload("a/./b.txt", ManifestFor("transfer-0000000002", "x")),
                      ErrUploadDestinationExists));
}

// The received file itself becomes the workspace file: same inode, no copy;
// missing parents are created owner-only whatever the umask.
TEST_F(WorkspaceTest, WorkspaceUploadIsAHardLinkOfTheReceivedFile) {
  const std::string content = "payload bytes";
  const Manifest m = ManifestFor("transfer-0000000001", content);
  ASSERT_FALSE(ws_->AuthorizeUpload("new\\dir/f.bin", m));
  const std::string received = Received("r.complete", content);
  const ino_t inode = Lstat(received)->st_ino;

  const mode_t old = ::umask(0);
  auto published = ws_->CommitUpload(m.TransferID, received);
  ::umask(old);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, "new/dir/f.bin");
  auto st = Lstat(root_ + "/new/dir/f.bin");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_ino, inode);
  EXPECT_EQ(st->st_nlink, 1u);  // the received name is gone
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  EXPECT_FALSE(Lstat(received));
  EXPECT_EQ(Lstat(root_ + "/new")->st_mode & 07777, 0700u);
  EXPECT_EQ(Lstat(root_ + "/new/dir")->st_mode & 07777, 0700u);
}

TEST_F(WorkspaceTest, ParentThatIsAFileIsRefused) {
  WriteFile(root_ + "/new", "x");
  EXPECT_TRUE(
      IsError(ws_->AuthorizeUpload("new/dir/f.bin", ManifestFor("transfer-0000000001", "x")),
              ErrWorkspaceParentNotDirectory));
}

// A link anywhere on the way is refused, wherever it points; the root itself
// named through a link or through "~" keeps every workspace rule.
TEST_F(WorkspaceTest, LinkedComponentsAndAbsolutePathsIntoTheRoot) {
  ASSERT_EQ(::mkdir((root_ + "/inner").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((scratch_ / "outside").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("inner", (root_ + "/in-link").c_str()), 0);
  ASSERT_EQ(::symlink((scratch_ / "outside").c_str(), (root_ + "/out-link").c_str()), 0);
  ASSERT_EQ(::symlink(root_.c_str(), (scratch_ / "root-link").c_str()), 0);
  ScopedEnv home("HOME", scratch_.path());

  struct Case {
    std::string path;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"in-link/f", ErrWorkspacePathIdentityRejected},
      {"out-link/f", ErrWorkspacePathIdentityRejected},
      {"in-link", ErrWorkspacePathIdentityRejected},
      // An absolute path has its directory's links resolved first: this is
      // inner/f.
      {root_ + "/in-link/f", {}},
      {root_ + "/.qs-bulk-receive/x", ErrPrivateReceivePathRejected},
      {scratch_ / "root-link/.qs-bulk-receive/x", ErrPrivateReceivePathRejected},
      {"~/ws/.qs-bulk-receive/y", ErrPrivateReceivePathRejected},
      {"~\\ws/.qs-bulk-receive/y", ErrPrivateReceivePathRejected},
      {root_, ErrPathEscapesWorkspace},
      {root_ + "/missing/f", ErrHostDestinationDirectoryUnavailable},
      {scratch_ / "missing/f", ErrHostDestinationDirectoryUnavailable},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "transfer-" + std::to_string(100000000 + n++);
    base::Error err = ws_->AuthorizeUpload(c.path, ManifestFor(id, "x"));
    if (c.want)
      EXPECT_TRUE(IsError(err, c.want)) << c.path;
    else
      EXPECT_FALSE(err) << c.path << ": " << err;
  }
}

// The flushes and links, in order.
std::vector<std::string> DurabilitySteps(const testkit::RecordingFileSystem& files) {
  std::vector<std::string> out;
  for (const std::string& step : files.Steps())
    if (step.starts_with("sync ") || step.starts_with("link ") || step.starts_with("rename "))
      out.push_back(step);
  return out;
}

// A destination made by someone else after the authorisation is never
// touched: not replaced, not followed when it is a link.
TEST_F(WorkspaceTest, DestinationCreatedBetweenAuthorisationAndCommit) {
  ASSERT_EQ(::mkdir((scratch_ / "host").c_str(), 0700), 0);
  struct Case {
    std::string destination;
    std::string onDisk;  // what appears there meanwhile
    bool asLink;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"taken.txt", root_ + "/taken.txt", false, ErrUploadDestinationExists},
      {"planted.txt", root_ + "/planted.txt", true, ErrUploadDestinationExists},
      {scratch_ / "host/taken.txt", scratch_ / "host/taken.txt", false, ErrHostDestinationExists},
      {scratch_ / "host/planted.txt", scratch_ / "host/planted.txt", true,
       ErrHostDestinationExists},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const Manifest m = ManifestFor("transfer-" + std::to_string(100000000 + n), "new content");
    const std::string received = Received("r" + std::to_string(n++), "new content");
    ASSERT_FALSE(ws_->AuthorizeUpload(c.destination, m));
    const std::string target = scratch_ / ("target" + std::to_string(n));
    if (c.asLink)
      ASSERT_EQ(::symlink(target.c_str(), c.onDisk.c_str()), 0);
    else
      WriteFile(c.onDisk, "someone else's");
    EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(m.TransferID, received)), c.want));
    if (c.asLink) {
      EXPECT_FALSE(Lstat(target)) << "the link was followed";
      EXPECT_TRUE(S_ISLNK(Lstat(c.onDisk)->st_mode));
    } else {
      EXPECT_EQ(ReadAll(c.onDisk), "someone else's");
    }
    EXPECT_EQ(ReadAll(received), "new content");  // left for the receive store
  }
  EXPECT_EQ(Names(scratch_ / "host"), (std::vector<std::string>{"planted.txt", "taken.txt"}));
}

TEST_F(WorkspaceTest, HostUploadIsAnOwnerOnlyVerifiedCopy) {
  ASSERT_EQ(::mkdir((scratch_ / "host").c_str(), 0755), 0);
  const std::string content(3 * MaxChunkSize + 17, 'q');
  const Manifest m = ManifestFor("transfer-0000000001", content);
  ASSERT_FALSE(ws_->AuthorizeUpload(scratch_ / "host/out.bin", m));
  const std::string received = Received("r.complete", content);

  const mode_t old = ::umask(0277);  // would leave a file the owner cannot write
  auto published = ws_->CommitUpload(m.TransferID, received);
  ::umask(old);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, scratch_ / "host/out.bin");
  EXPECT_EQ(ReadAll(*published), content);
  EXPECT_EQ(Lstat(*published)->st_mode & 07777, 0600u);
  EXPECT_EQ(Lstat(*published)->st_nlink, 1u);
  EXPECT_FALSE(Lstat(received));
  EXPECT_EQ(Names(scratch_ / "host"), (std::vector<std::string>{"out.bin"}));
}

// Whatever fails after the copy's file exists, nothing remains in the host
// directory and the destination is not created. The copy is an unnamed file;
// on a file system without unnamed files it is a named temporary, and a
// temporary name that already exists belongs to someone else and stays.
TEST_F(WorkspaceTest, FailedHostUploadLeavesNoTemporaryFile) {
  FixedRandom random;
  testkit::RecordingFileSystem files;
  Open({.files = &files, .random = &random});
  const std::string host = scratch_ / "host";
  int n = 0;
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed file");
    ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
    auto commit = [&](const Manifest& m, const std::string& received) {
      if (named) files.FailNext("tmpfile", EOPNOTSUPP);
      return ErrorOf(ws_->CommitUpload(m.TransferID, received));
    };
    auto id = [&] { return "transfer-" + std::to_string(100000000 + n++); };

    // Same size, other bytes: the copy does not match the manifest.
    Manifest wrong = ManifestFor(id(), "expected");
    ASSERT_FALSE(ws_->AuthorizeUpload(host + "/a.bin", wrong));
    EXPECT_TRUE(
        IsError(commit(wrong, Received("r1", "EXPECTED")), ErrHostUploadVerificationFailed));
    EXPECT_TRUE(Names(host).empty());

    // The received file vanished before the copy.
    Manifest gone = ManifestFor(id(), "x");
    ASSERT_FALSE(ws_->AuthorizeUpload(host + "/b.bin", gone));
    EXPECT_TRUE(IsError(commit(gone, receive_ + "/missing"), ErrVerifiedUploadIdentityRejected));
    EXPECT_TRUE(Names(host).empty());

    WriteFile(host + "/" + kFixedTemporaryName, "not ours");
    Manifest taken = ManifestFor(id(), "x");
    ASSERT_FALSE(ws_->AuthorizeUpload(host + "/c.bin", taken));
    base::Error err = commit(taken, Received("r3", "x"));
    if (named) {
      EXPECT_TRUE(IsError(err, ErrHostTemporaryFileUnavailable));
      EXPECT_EQ(Names(host), (std::vector<std::string>{kFixedTemporaryName}));
    } else {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(ReadAll(host + "/c.bin"), "x");
    }
    EXPECT_EQ(ReadAll(host + "/" + kFixedTemporaryName), "not ours");
    std::filesystem::remove_all(host);
  }
}

// Each step of a host publication after the copy's file exists, failing in
// turn: the matching refusal, nothing new in the host directory, and the
// received file stays for the receive store. With an unnamed copy the close
// comes after the link (its bytes were flushed before it had a name); a
// named temporary is closed before.
TEST_F(WorkspaceTest, HostPublicationFailingAtEachStep) {
  testkit::RecordingFileSystem files;
  Open({.files = &files});
  const std::string host = scratch_ / "host";
  ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
  struct Case {
    bool named;
    std::string op;
    int skip;  // calls of op that still run first
    base::Error want;
  };
  const std::vector<Case> cases = {
      {false, "tmpfile", 0, ErrHostTemporaryFileUnavailable},
      {false, "open", 0, ErrVerifiedUploadSourceUnavailable},  // the received file
      {false, "read", 0, ErrHostUploadVerificationFailed},
      {false, "write", 0, ErrHostUploadVerificationFailed},
      {false, "sync", 0, ErrHostUploadVerificationFailed},  // the copy
      {false, "link", 0, ErrHostNoClobberFailed},           // e.g. a volume without hard links
      {true, "open", 1, ErrVerifiedUploadSourceUnavailable},
      {true, "read", 0, ErrHostUploadVerificationFailed},
      {true, "write", 0, ErrHostUploadVerificationFailed},
      {true, "sync", 0, ErrHostUploadVerificationFailed},
      {true, "close", 1, ErrHostUploadVerificationFailed},  // the temporary file
      {true, "link", 0, ErrHostNoClobberFailed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + (c.named ? " (named temporary)" : " (unnamed file)"));
    const std::string content(MaxChunkSize + 3, 'h');
    const Manifest m = ManifestFor("transfer-" + std::to_string(100000000 + n), content);
    ASSERT_FALSE(ws_->AuthorizeUpload(host + "/f.bin", m));
    const std::string received = Received("r" + std::to_string(n++), content);
    if (c.named) files.FailNext("tmpfile", EOPNOTSUPP);
    files.FailNext(c.op, EIO, c.skip);
    EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(m.TransferID, received)), c.want));
    EXPECT_TRUE(Names(host).empty());
    EXPECT_EQ(ReadAll(received), content);
  }
}

// Root may write anywhere, so this refusal is only seen unprivileged (CI runs
// the package's tests as another user too).
TEST_F(WorkspaceTest, HostDirectoryWithoutWriteAccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  ASSERT_EQ(::mkdir((scratch_ / "host").c_str(), 0500), 0);
  const Manifest m = ManifestFor("transfer-0000000001", "x");
  ASSERT_FALSE(ws_->AuthorizeUpload(scratch_ / "host/f", m));
  EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(m.TransferID, Received("r", "x"))),
                      ErrHostTemporaryFileUnavailable));
  EXPECT_TRUE(Names(scratch_ / "host").empty());
  ::chmod((scratch_ / "host").c_str(), 0700);
}

// The host directory is held open from authorisation to publication: moving
// it away and putting another directory or a link under its name does not
// redirect the file.
TEST_F(WorkspaceTest, HostDirectorySwappedAfterAuthorisation) {
  const std::string host = scratch_ / "host";
  ASSERT_EQ(::mkdir((scratch_ / "elsewhere").c_str(), 0700), 0);
  for (bool asLink : {false, true}) {
    SCOPED_TRACE(asLink ? "link" : "directory");
    ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
    const Manifest m = ManifestFor("transfer-000000000" + std::to_string(asLink), "data");
    ASSERT_FALSE(ws_->AuthorizeUpload(host + "/f.bin", m));
    const std::string moved = scratch_ / ("moved" + std::to_string(asLink));
    ASSERT_EQ(::rename(host.c_str(), moved.c_str()), 0);
    if (asLink)
      ASSERT_EQ(::symlink((scratch_ / "elsewhere").c_str(), host.c_str()), 0);
    else
      ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);

    auto published = ws_->CommitUpload(m.TransferID, Received("r", "data"));
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(ReadAll(moved + "/f.bin"), "data");
    EXPECT_TRUE(Names(scratch_ / "elsewhere").empty());
    if (!asLink) {
      EXPECT_TRUE(Names(host).empty());
    }
    ASSERT_EQ(::remove(host.c_str()), 0);
  }
}

TEST_F(WorkspaceTest, AuthorisationLifecycle) {
  const Manifest m = ManifestFor("transfer-0000000001", "x");
  ASSERT_FALSE(ws_->AuthorizeUpload("a", m));
  EXPECT_TRUE(IsError(ws_->AuthorizeUpload("b", m), ErrUploadAlreadyAuthorized));
  ws_->CancelUpload(m.TransferID);
  ASSERT_FALSE(ws_->AuthorizeUpload("b", m));
  // A failed commit consumes the authorisation too.
  EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(m.TransferID, scratch_ / "elsewhere")),
                      ErrVerifiedUploadIdentityRejected));
  EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(m.TransferID, Received("r", "x"))),
                      ErrUploadAuthorityUnavailable));
  ASSERT_FALSE(ws_->AuthorizeUpload("b", m));
  ws_->CancelAll();
  ASSERT_FALSE(ws_->AuthorizeUpload("c", m));

  Manifest download = m;
  download.Direction = DirectionDownload;
  Manifest oversized = ManifestFor("transfer-0000000002", "x");
  oversized.TotalSize = MaxTransferSize + 1;
  EXPECT_TRUE(IsError(ws_->AuthorizeUpload("d", download), ErrUploadAuthorizationRejected));
  EXPECT_TRUE(IsError(ws_->AuthorizeUpload("d", oversized), ErrUploadAuthorizationRejected));
}

// A transfer id that is already authorised is refused as such before anything
// about the new destination path: its cleaning, its private name, its disk.
TEST_F(WorkspaceTest, AlreadyAuthorisedComesBeforeThePathsOwnRefusals) {
  const Manifest m = ManifestFor("transfer-0000000001", "x");
  ASSERT_FALSE(ws_->AuthorizeUpload("a", m));
  WriteFile(root_ + "/file", "x");
  for (const std::string& path :
       {std::string("../x"), std::string("."), std::string(".qs-bulk-receive/x"),
        std::string("file/below"), root_, root_ + "/.qs-bulk-receive/x", std::string("file")})
    EXPECT_TRUE(IsError(ws_->AuthorizeUpload(path, m), ErrUploadAlreadyAuthorized)) << path;
}

// Only a file strictly inside the receive directory, of the manifest's size
// and not a link, can be published.
TEST_F(WorkspaceTest, ReceivedFileIdentity) {
  const std::string inside = Received("ok", "12345");
  WriteFile(root_ + "/plain", "12345");
  ASSERT_EQ(::symlink(inside.c_str(), (receive_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((receive_ + "/dir").c_str(), 0700), 0);
  const std::vector<std::string> refused = {root_ + "/plain",   receive_,
                                            receive_ + "/link", receive_ + "/dir",
                                            "relative/ok",      receive_ + "/../plain"};
  int n = 0;
  for (const std::string& path : refused) {
    const Manifest m = ManifestFor("transfer-" + std::to_string(100000000 + n++), "12345");
    ASSERT_FALSE(ws_->AuthorizeUpload("out" + std::to_string(n), m));
    EXPECT_TRUE(
        IsError(ErrorOf(ws_->CommitUpload(m.TransferID, path)), ErrVerifiedUploadIdentityRejected))
        << path;
  }
  const Manifest shorter = ManifestFor("transfer-0000000001", "1234");
  ASSERT_FALSE(ws_->AuthorizeUpload("short", shorter));
  EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(shorter.TransferID, inside)),
                      ErrVerifiedUploadIdentityRejected));
  EXPECT_TRUE(
      IsError(ErrorOf(ws_->CommitUpload(shorter.TransferID, "")), ErrVerifiedUploadUnavailable));
}

// The new names are made durable before CommitUpload returns. Missing
// parents are staged in the receive directory: the file is linked into the
// innermost, each staged directory flushed innermost first, the chain moved
// into place and the directory it was moved into flushed. A host copy is
// flushed, linked, and its directory flushed.
TEST_F(WorkspaceTest, PublicationFlushesEveryDirectoryItChanged) {
  FixedRandom random;
  testkit::RecordingFileSystem files;
  Open({.files = &files, .random = &random});
  ASSERT_EQ(::mkdir((root_ + "/old").c_str(), 0700), 0);
  const Manifest m = ManifestFor("transfer-0000000001", "x");
  ASSERT_FALSE(ws_->AuthorizeUpload("old/new/dir/f.bin", m));
  const std::string received = Received("r", "x");
  files.ClearSteps();
  ASSERT_TRUE(ws_->CommitUpload(m.TransferID, received));
  const std::string staged = receive_ + "/" + kFixedTemporaryName;
  EXPECT_EQ(DurabilitySteps(files), (std::vector<std::string>{
                                        "link " + received + " " + staged + "/dir/f.bin",
                                        "sync " + staged + "/dir",
                                        "sync " + staged,
                                        "rename " + staged + " " + root_ + "/old/new",
                                        "sync " + root_ + "/old",
                                    }));
  EXPECT_EQ(ReadAll(root_ + "/old/new/dir/f.bin"), "x");
  EXPECT_EQ(Lstat(root_ + "/old/new")->st_mode & 07777, 0700u);
  EXPECT_EQ(Lstat(root_ + "/old/new/dir")->st_mode & 07777, 0700u);
  EXPECT_TRUE(Names(receive_).empty());

  const std::string host = scratch_ / "host";
  ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
  const Manifest h = ManifestFor("transfer-0000000002", "y");
  ASSERT_FALSE(ws_->AuthorizeUpload(host + "/f.bin", h));
  const std::string second = Received("r2", "y");
  files.ClearSteps();
  ASSERT_TRUE(ws_->CommitUpload(h.TransferID, second));
  const std::vector<std::string> steps = DurabilitySteps(files);
  ASSERT_EQ(steps.size(), 3u);
  // The copy has no name of its own: its descriptor reads "<dir>/#<inode> (deleted)".
  EXPECT_TRUE(steps[0].starts_with("sync " + host + "/#")) << steps[0];
  EXPECT_TRUE(steps[1].starts_with("link " + host + "/#") &&
              steps[1].ends_with(" " + host + "/f.bin"))
      << steps[1];
  EXPECT_EQ(steps[2], "sync " + host);
  EXPECT_EQ(Names(host), (std::vector<std::string>{"f.bin"}));
}

// A parent that someone else makes while the staged chain is moved into
// place: the move fails rather than replace it, the staged chain goes, and the
// publication looks again and links into the parent that now exists, leaving
// what was in it untouched.
TEST_F(WorkspaceTest, ParentMadeByAnotherMeanwhile) {
  class LateParent final : public platform::FileSystem {
   public:
    base::Error RenameBetween(int fromDirFd, std::string_view from, int toDirFd,
                              std::string_view to, platform::RenameMode mode) override {
      if (!made_) {
        made_ = true;
        (void)MakeDirectoryAt(toDirFd, to, 0755);
        auto dir = OpenDirectoryAt(toDirFd, to);
        if (dir) {
          auto theirs = OpenFileAt(dir->get(), "theirs", O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (theirs) (void)WriteAll(theirs->get(), base::AsBytes(std::string_view("theirs")));
        }
      }
      return platform::FileSystem::RenameBetween(fromDirFd, from, toDirFd, to, mode);
    }

   private:
    bool made_ = false;
  } files;
  Open({.files = &files});
  const Manifest m = ManifestFor("transfer-0000000001", "mine");
  ASSERT_FALSE(ws_->AuthorizeUpload("new/dir/f.bin", m));
  auto published = ws_->CommitUpload(m.TransferID, Received("r", "mine"));
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, "new/dir/f.bin");
  EXPECT_EQ(ReadAll(root_ + "/new/dir/f.bin"), "mine");
  EXPECT_EQ(ReadAll(root_ + "/new/theirs"), "theirs");
  EXPECT_EQ(Lstat(root_ + "/new")->st_mode & 07777, 0755u);
  EXPECT_TRUE(Names(receive_).empty());
}

// A publication whose staged chain cannot be built or placed leaves no new
// parent in the workspace and nothing staged; the received file stays.
TEST_F(WorkspaceTest, FailedStagingLeavesNoParentBehind) {
  testkit::RecordingFileSystem files;
  Open({.files = &files});
  struct Case {
    std::string op;
    int skip;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"mkdir", 1, ErrWorkspaceParentCreationFailed},  // the inner staged directory
      {"link", 0, ErrWorkspaceNoClobberFailed},
      {"sync", 1, ErrWorkspaceParentCreationFailed},  // the outer staged directory
      {"rename", 0, ErrWorkspaceParentCreationFailed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const Manifest m = ManifestFor("transfer-" + std::to_string(100000000 + n), "data");
    ASSERT_FALSE(ws_->AuthorizeUpload("new/dir/f.bin", m));
    const std::string received = Received("r" + std::to_string(n++), "data");
    files.FailNext(c.op, EIO, c.skip);
    EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(m.TransferID, received)), c.want));
    EXPECT_FALSE(Lstat(root_ + "/new"));
    EXPECT_EQ(Names(receive_), (std::vector<std::string>{"r" + std::to_string(n - 1)}));
    ASSERT_EQ(::unlink(received.c_str()), 0);
  }
}

TEST_F(WorkspaceTest, CloseIsFinalButCancelsStillRun) {
  const Manifest m = ManifestFor("transfer-0000000001", "x");
  ASSERT_FALSE(ws_->AuthorizeUpload("a", m));
  EXPECT_FALSE(ws_->Close());
  EXPECT_FALSE(ws_->Close());
  EXPECT_TRUE(IsError(ws_->AuthorizeUpload("b", ManifestFor("transfer-0000000002", "x")),
                      ErrWorkspaceUnavailable));
  EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(m.TransferID, Received("r", "x"))),
                      ErrWorkspaceUnavailable));
  ws_->CancelUpload(m.TransferID);
  ws_->CancelAll();
}

TEST(NewWorkspaceTest, Bounds) {
  platform::ScratchDir scratch;
  EXPECT_TRUE(IsError(ErrorOf(NewWorkspace(scratch / "w", 0)), ErrBoundedWorkspaceRequired));
  EXPECT_TRUE(IsError(ErrorOf(NewWorkspace(scratch / "w", MaxTransferSize + 1)),
                      ErrBoundedWorkspaceRequired));
  EXPECT_TRUE(IsError(ErrorOf(NewWorkspace("/", 1)), ErrWorkspaceUnavailable));
  ASSERT_EQ(::symlink(scratch.path().c_str(), (scratch / "link").c_str()), 0);
  EXPECT_TRUE(IsError(ErrorOf(NewWorkspace(scratch / "link", 1)), ErrWorkspaceUnavailable));
  EXPECT_TRUE(NewWorkspace(scratch / "w", MaxTransferSize));
}

TEST_F(WorkspaceTest, DownloadSources) {
  ASSERT_EQ(::mkdir((root_ + "/a").c_str(), 0700), 0);
  WriteFile(root_ + "/a/b.txt", "workspace file");
  WriteFile(scratch_ / "host.txt", "host file");
  ASSERT_EQ(::symlink((root_ + "/a/b.txt").c_str(), (scratch_ / "to-inside").c_str()), 0);
  ScopedEnv home("HOME", scratch_.path());
  const std::vector<std::pair<std::string, std::string>> found = {
      {"a/b.txt", "workspace file"},
      {"a\\b.txt", "workspace file"},
      {"./a//b.txt", "workspace file"},
      {root_ + "/a/b.txt", "workspace file"},
      {scratch_ / "to-inside", "workspace file"},  // resolves into the root
      {"~/ws/a/b.txt", "workspace file"},
      {scratch_ / "host.txt", "host file"},
      {"~/host.txt", "host file"},
      // In a host path "\\" is part of a Linux name, also inside the root.
      {root_ + "/back\\slash", "one name"},
  };
  WriteFile(root_ + "/back\\slash", "one name");
  for (const auto& [path, content] : found) {
    auto prepared = ws_->PrepareDownload(path, "download-00000001");
    ASSERT_TRUE(prepared) << path << ": " << prepared.error();
    const Manifest m = (*prepared)->Manifest();
    EXPECT_EQ(m.TransferID, "download-00000001");
    EXPECT_EQ(m.Direction, DirectionDownload);
    EXPECT_EQ(m.TotalSize, content.size()) << path;
    EXPECT_EQ(m.SHA256, base::crypto::Sha256(base::AsBytes(content))) << path;
    EXPECT_FALSE((*prepared)->Close());
  }
}

TEST_F(WorkspaceTest, DownloadRefusals) {
  ASSERT_EQ(::mkdir((root_ + "/dir").c_str(), 0700), 0);
  WriteFile(root_ + "/file", "x");
  WriteFile(root_ + "/back\\slash", "x");
  WriteFile(receive_ + "/r.complete", "x");
  WriteFile(scratch_ / "host.txt", "x");
  ASSERT_EQ(::symlink("file", (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((scratch_ / "host.txt").c_str(), (scratch_ / "host-link").c_str()), 0);
  struct Case {
    std::string path;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"missing", ErrRegularWorkspaceFileRequired},
      {"back\\slash", ErrRegularWorkspaceFileRequired},  // back/slash, not that name
      {"dir", ErrRegularWorkspaceFileRequired},
      {"link", ErrWorkspacePathIdentityRejected},
      {"file/below", ErrWorkspaceParentNotDirectory},
      {".qs-bulk-receive/r.complete", ErrPrivateReceivePathRejected},
      {root_ + "/.qs-bulk-receive/r.complete", ErrPrivateReceivePathRejected},
      {root_, ErrPathEscapesWorkspace},
      {"", ErrWorkspaceRelativePathRequired},
      {"C:file", ErrWorkspaceRelativePathRequired},
      {scratch_ / "missing", ErrRegularHostFileRequired},
      {scratch_ / "host-link", ErrRegularBoundedSource},  // the file itself is a link
  };
  for (const Case& c : cases)
    EXPECT_TRUE(IsError(ErrorOf(ws_->PrepareDownload(c.path, "download-00000001")), c.want))
        << c.path;
  EXPECT_TRUE(IsError(ErrorOf(ws_->PrepareDownload("file", "short")), ErrSourceManifest));
  ASSERT_FALSE(ws_->Close());
  EXPECT_TRUE(
      IsError(ErrorOf(ws_->PrepareDownload("file", "download-00000001")), ErrWorkspaceUnavailable));
}

TEST_F(WorkspaceTest, DownloadOfExactlyTheMaximum) {
  auto small = NewWorkspace(root_, 10);
  ASSERT_TRUE(small) << small.error();
  WriteFile(root_ + "/ten", std::string(10, 't'));
  WriteFile(root_ + "/eleven", std::string(11, 'e'));
  auto ten = (*small)->PrepareDownload("ten", "download-00000001");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ((*ten)->Manifest().TotalSize, 10u);
  EXPECT_TRUE(IsError(ErrorOf((*small)->PrepareDownload("eleven", "download-00000002")),
                      ErrRegularWorkspaceFileRequired));
}

// A name that comes into existence at the very last moment, between the
// check and the link: the link fails, the late file is untouched, and no
// temporary name remains.
TEST_F(WorkspaceTest, DestinationCreatedAtTheLastMoment) {
  class LateWriter final : public platform::FileSystem {
   public:
    base::Error LinkAt(int fromDirFd, std::string_view from, int toDirFd,
                       std::string_view to) override {
      WriteLate(toDirFd, to);
      return platform::FileSystem::LinkAt(fromDirFd, from, toDirFd, to);
    }
    base::Error LinkDescriptorAt(int fd, int toDirFd, std::string_view to) override {
      WriteLate(toDirFd, to);
      return platform::FileSystem::LinkDescriptorAt(fd, toDirFd, to);
    }

   private:
    void WriteLate(int dirFd, std::string_view name) {
      auto late = platform::FileSystem::OpenFileAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (late) (void)WriteAll(late->get(), base::AsBytes(std::string_view("late")));
    }
  } files;
  Open({.files = &files});
  ASSERT_EQ(::mkdir((scratch_ / "host").c_str(), 0700), 0);
  struct Case {
    std::string destination;
    std::string onDisk;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"w.txt", root_ + "/w.txt", ErrWorkspaceNoClobberFailed},
      {scratch_ / "host/h.txt", scratch_ / "host/h.txt", ErrHostNoClobberFailed},
  };
  int n = 0;
  for (const Case& c : cases) {
    const Manifest m = ManifestFor("transfer-" + std::to_string(100000000 + n), "mine");
    ASSERT_FALSE(ws_->AuthorizeUpload(c.destination, m));
    const std::string received = Received("r" + std::to_string(n++), "mine");
    EXPECT_TRUE(IsError(ErrorOf(ws_->CommitUpload(m.TransferID, received)), c.want))
        << c.destination;
    EXPECT_EQ(ReadAll(c.onDisk), "late");
    EXPECT_EQ(ReadAll(received), "mine");
  }
  EXPECT_EQ(Names(scratch_ / "host"), (std::vector<std::string>{"h.txt"}));
}

// A new name whose directory cannot be flushed is not reported as published:
// the upload is not acknowledged. The file itself is complete and verified,
// so it stays.
TEST_F(WorkspaceTest, UnflushedPublicationIsAFailure) {
  testkit::RecordingFileSystem files;
  Open({.files = &files});
  ASSERT_EQ(::mkdir((scratch_ / "host").c_str(), 0700), 0);
  struct Case {
    std::string destination;
    std::string published;
    int skip;  // flushes that still succeed first
  };
  const std::vector<Case> cases = {
      {"w.txt", root_ + "/w.txt", 0},
      {scratch_ / "host/h.txt", scratch_ / "host/h.txt", 1},  // after the file's own flush
  };
  int n = 0;
  for (const Case& c : cases) {
    const Manifest m = ManifestFor("transfer-" + std::to_string(100000000 + n), "data");
    ASSERT_FALSE(ws_->AuthorizeUpload(c.destination, m));
    const std::string received = Received("r" + std::to_string(n++), "data");
    files.FailNext("sync", EIO, c.skip);
    EXPECT_TRUE(
        IsError(ErrorOf(ws_->CommitUpload(m.TransferID, received)), ErrPublicationUnflushed))
        << c.destination;
    EXPECT_EQ(ReadAll(c.published), "data");
  }
  EXPECT_EQ(Names(scratch_ / "host"), (std::vector<std::string>{"h.txt"}));
}

}  // namespace
}  // namespace cspbulk
