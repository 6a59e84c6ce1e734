#include "companion/cspbulk/receive_store.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "companion/cspbulk/messages_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/recording_file_system.h"

namespace cspbulk {
namespace {

using namespace cspbulk::testing;
namespace fs = std::filesystem;

const std::string kID = "upload-0000000001";
const std::string kID2 = "upload-0000000002";

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

base::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

class ReceiveStoreTest : public ::testing::Test {
 protected:
  void Open(int maxActive = 8, std::uint64_t maximum = MaxTransferSize) {
    root_ = scratch_ / ".qs-bulk-receive";
    store_ = ASSERT_VALUE(NewReceiveStore(root_, maximum, maxActive, files_));
  }
  base::Result<std::optional<Message>> Receive(const Message& m) {
    return store_->Receive(base::Context::Background(), m);
  }
  // Expect, open and send every chunk of `content`.
  Manifest Start(const std::string& id, base::ByteView content) {
    Manifest m = ManifestFor(id, DirectionUpload, content);
    EXPECT_FALSE(store_->Expect(m));
    EXPECT_TRUE(Receive(OpenOf(m)));
    for (const Message& c : ChunksOf(m, content)) EXPECT_TRUE(Receive(c));
    return m;
  }
  Progress StatusOf(const std::string& id) { return ASSERT_VALUE(store_->Status(id)); }

  platform::ScratchDir scratch_;
  testkit::RecordingFileSystem files_;
  std::string root_;
  std::shared_ptr<ReceiveStore> store_;
};

TEST_F(ReceiveStoreTest, VerifiesAndPublishesOwnerOnlyFileAndAnswersAck) {
  Open();
  base::Bytes content = RandomBytes(3 * MaxChunkSize + 17);
  Manifest m = Start(kID, content);
  EXPECT_EQ(StatusOf(kID).State, StateActive);
  EXPECT_EQ(StatusOf(kID).Bytes, content.size());

  std::optional<Message> ack = ASSERT_VALUE(Receive(FinishOf(m)));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(*ack, AckOf(m));

  Progress p = StatusOf(kID);
  EXPECT_EQ(p.State, StateVerified);
  EXPECT_EQ(p.Bytes, content.size());
  EXPECT_EQ(p.Path, root_ + "/" + TransferFileStem(kID) + ".complete");
  EXPECT_EQ(ASSERT_VALUE(store_->VerifiedPath(kID)), p.Path);
  EXPECT_EQ(ReadFile(p.Path), content);
  struct stat st{};
  ASSERT_EQ(::stat(p.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Names(root_), std::vector<std::string>{TransferFileStem(kID) + ".complete"});
}

TEST_F(ReceiveStoreTest, FileAndDirectoryAreFlushedBeforeTheAcknowledgement) {
  Open();
  base::Bytes content = RandomBytes(10);
  Manifest m = Start(kID, content);
  files_.ClearSteps();
  ASSERT_TRUE(Receive(FinishOf(m)));
  const std::string partial = root_ + "/" + TransferFileStem(kID) + ".partial";
  const std::string complete = root_ + "/" + TransferFileStem(kID) + ".complete";
  // The rename counts only once the directory holding it is flushed.
  EXPECT_EQ(files_.Steps(),
            (std::vector<std::string>{"sync " + partial, "close " + partial,
                                      "rename " + partial + " " + complete, "sync " + root_}));
}

TEST_F(ReceiveStoreTest, EmptyFile) {
  Open();
  Manifest m = ManifestFor(kID, DirectionUpload, {});
  ASSERT_FALSE(store_->Expect(m));
  ASSERT_TRUE(Receive(OpenOf(m)));
  ASSERT_TRUE(ASSERT_VALUE(Receive(FinishOf(m))).has_value());
  std::string path = ASSERT_VALUE(store_->VerifiedPath(kID));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(ReceiveStoreTest, NewStoreBounds) {
  struct Case {
    std::uint64_t maximum;
    int maxActive;
    base::Error want;
  };
  for (const Case& c :
       {Case{0, 8, ErrBoundedReceiveStore}, Case{MaxTransferSize + 1, 8, ErrBoundedReceiveStore},
        Case{1, 0, ErrBoundedReceiveStore}, Case{1, 65, ErrBoundedReceiveStore},
        Case{1, 64, base::Error()}, Case{MaxTransferSize, 1, base::Error()}}) {
    SCOPED_TRACE(std::to_string(c.maximum) + "/" + std::to_string(c.maxActive));
    EXPECT_RESULT_ERROR(NewReceiveStore(scratch_ / "r", c.maximum, c.maxActive), c.want);
  }
  EXPECT_RESULT_ERROR(NewReceiveStore(scratch_ / "missing/r", 1, 1), ErrReceiveRootUnavailable);
  std::ofstream(scratch_ / "file") << "x";
  EXPECT_RESULT_ERROR(NewReceiveStore(scratch_ / "file", 1, 1), ErrReceiveRootUnavailable);
}

TEST_F(ReceiveStoreTest, ManifestCheckAtTheLargestTransfer) {
  Open();
  Manifest m = ManifestFor(kID, DirectionUpload, {});
  m.TotalSize = MaxTransferSize;
  EXPECT_FALSE(store_->Expect(m));
  m.TransferID = kID2;
  m.TotalSize = MaxTransferSize + 1;
  EXPECT_ERROR(store_->Expect(m), ErrReceiveManifest);
  m.TotalSize = 5;
  m.TransferID = "bad id";
  EXPECT_ERROR(store_->Expect(m), ErrReceiveManifest);
}

TEST_F(ReceiveStoreTest, StoreMaximumBoundsExpect) {
  Open(8, 100);
  Manifest m = ManifestFor(kID, DirectionUpload, base::Bytes(100, 1));
  EXPECT_FALSE(store_->Expect(m));
  Manifest over = ManifestFor(kID2, DirectionUpload, base::Bytes(101, 1));
  EXPECT_ERROR(store_->Expect(over), ErrReceiveManifest);
}

TEST_F(ReceiveStoreTest, ActiveCapacityCountsOnlyPreparedAndActive) {
  Open(1);
  base::Bytes content = RandomBytes(4);
  Manifest first = ManifestFor(kID, DirectionUpload, content);
  Manifest second = ManifestFor(kID2, DirectionUpload, content);
  ASSERT_FALSE(store_->Expect(first));
  EXPECT_ERROR(store_->Expect(second), ErrReceiveCapacity);  // first prepared
  ASSERT_TRUE(Receive(OpenOf(first)));
  EXPECT_ERROR(store_->Expect(second), ErrReceiveCapacity);  // first active
  ASSERT_TRUE(Receive(ChunkOf(first, 0, content)));
  ASSERT_TRUE(Receive(FinishOf(first)));
  EXPECT_FALSE(store_->Expect(second));  // first verified
  EXPECT_FALSE(store_->Cancel(kID2, CancelCallerCancelled));
  EXPECT_ERROR(store_->Expect(first), ErrTransferExists);  // until released
  ASSERT_FALSE(store_->Release(kID));
  EXPECT_FALSE(store_->Expect(first));
}

TEST_F(ReceiveStoreTest, ChunksOutOfSequenceAreRefusedAndLeaveTheRecordActive) {
  Open();
  base::Bytes content = RandomBytes(10);
  Manifest m = ManifestFor(kID, DirectionUpload, content);
  ASSERT_FALSE(store_->Expect(m));
  EXPECT_RESULT_ERROR(Receive(ChunkOf(m, 0, content)), ErrChunkSequence);  // still prepared
  ASSERT_TRUE(Receive(OpenOf(m)));
  EXPECT_RESULT_ERROR(Receive(OpenOf(m)), ErrOpenMismatch);  // not prepared any more
  ASSERT_TRUE(Receive(ChunkOf(m, 0, base::ByteView(content).first(4))));
  const base::ByteView rest = base::ByteView(content).subspan(4);
  for (std::uint64_t offset : {3u, 5u}) {
    SCOPED_TRACE(offset);
    EXPECT_RESULT_ERROR(Receive(ChunkOf(m, offset, rest)), ErrChunkSequence);
  }
  base::Bytes tooLong(rest.begin(), rest.end());
  tooLong.push_back(0);
  EXPECT_RESULT_ERROR(Receive(ChunkOf(m, 4, tooLong)), ErrChunkSequence);
  EXPECT_EQ(StatusOf(kID).State, StateActive);
  EXPECT_EQ(StatusOf(kID).Bytes, 4u);
  ASSERT_TRUE(Receive(ChunkOf(m, 4, rest)));
  EXPECT_TRUE(ASSERT_VALUE(Receive(FinishOf(m))).has_value());
}

TEST_F(ReceiveStoreTest, OpenMustMatchTheManifest) {
  Open();
  Manifest m = ManifestFor(kID, DirectionUpload, base::Bytes{1, 2, 3});
  ASSERT_FALSE(store_->Expect(m));
  Manifest otherSize = m;
  otherSize.TotalSize = 4;
  Manifest otherDigest = m;
  otherDigest.SHA256[0] ^= 1;
  EXPECT_RESULT_ERROR(Receive(OpenOf(otherSize)), ErrOpenMismatch);
  EXPECT_RESULT_ERROR(Receive(OpenOf(otherDigest)), ErrOpenMismatch);
  EXPECT_EQ(StatusOf(kID).State, StatePrepared);
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(ReceiveStoreTest, FinishThatDoesNotMatchFailsTheRecordAndDeletesTheFile) {
  struct Case {
    std::string name;
    std::function<Message(const Manifest&)> finish;
    bool sendAll;
    base::Error want;
  };
  base::Bytes content = RandomBytes(100);
  const std::vector<Case> cases = {
      {"before all bytes", [](const Manifest& m) { return FinishOf(m); }, false, ErrFinishMismatch},
      {"other digest",
       [](const Manifest& m) {
         Manifest other = m;
         other.SHA256[5] ^= 1;
         return FinishOf(other);
       },
       true, ErrFinishMismatch},
      {"other size",
       [](const Manifest& m) {
         Manifest other = m;
         other.TotalSize = 99;
         return FinishOf(other);
       },
       true, ErrFinishMismatch},
  };
  Open();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "finish-case-0000" + std::to_string(n++);
    Manifest m = ManifestFor(id, DirectionUpload, content);
    ASSERT_FALSE(store_->Expect(m));
    ASSERT_TRUE(Receive(OpenOf(m)));
    ASSERT_TRUE(Receive(ChunkOf(m, 0, base::ByteView(content).first(c.sendAll ? 100 : 60))));
    EXPECT_RESULT_ERROR(Receive(c.finish(m)), c.want);
    Progress p = StatusOf(id);
    EXPECT_EQ(p.State, StateFailed);
    EXPECT_EQ(p.ErrorCode, CancelIntegrityFailed);
    EXPECT_TRUE(p.Path.empty());
    EXPECT_TRUE(Names(root_).empty());
  }
}

TEST_F(ReceiveStoreTest, BytesThatDoNotHashToTheManifestFailAsDigestMismatch) {
  Open();
  base::Bytes content = RandomBytes(64);
  Manifest m = ManifestFor(kID, DirectionUpload, content);
  ASSERT_FALSE(store_->Expect(m));
  ASSERT_TRUE(Receive(OpenOf(m)));
  content[10] ^= 0xff;
  ASSERT_TRUE(Receive(ChunkOf(m, 0, content)));
  EXPECT_RESULT_ERROR(Receive(FinishOf(m)), ErrDigestMismatch);
  EXPECT_EQ(StatusOf(kID).ErrorCode, CancelIntegrityFailed);
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(ReceiveStoreTest, SecondFinishOfAVerifiedRecordDeletesItsFile) {
  Open();
  Manifest m = Start(kID, RandomBytes(5));
  ASSERT_TRUE(Receive(FinishOf(m)));
  EXPECT_RESULT_ERROR(Receive(FinishOf(m)), ErrFinishMismatch);
  EXPECT_EQ(StatusOf(kID).State, StateFailed);
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(ReceiveStoreTest, MessagesWithoutAuthorityOrInTheWrongRole) {
  Open();
  Manifest m = ManifestFor(kID, DirectionUpload, base::Bytes{1});
  ASSERT_FALSE(store_->Expect(m));
  Manifest unknown = m;
  unknown.TransferID = kID2;
  Manifest otherDirection = m;
  otherDirection.Direction = DirectionDownload;
  Message invalid = OpenOf(m);
  invalid.SHA256.pop_back();
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(Receive(OpenOf(unknown)), ErrReceiveAuthority);
  EXPECT_RESULT_ERROR(Receive(CancelOf(unknown, CancelIOFailed)), ErrReceiveAuthority);
  EXPECT_RESULT_ERROR(Receive(OpenOf(otherDirection)), ErrReceiveAuthority);
  EXPECT_RESULT_ERROR(Receive(AckOf(m)), ErrReceiveRole);
  EXPECT_RESULT_ERROR(Receive(ReadyOf(m)), ErrReceiveRole);
  EXPECT_RESULT_ERROR(Receive(invalid), ErrReceiveRecord);
  EXPECT_RESULT_ERROR(store_->Receive(ended, OpenOf(m)), ErrReceiveRecord);
  EXPECT_EQ(StatusOf(kID).State, StatePrepared);
  EXPECT_RESULT_ERROR(store_->Status(kID2), ErrTransferUnavailable);
}

TEST_F(ReceiveStoreTest, CancelMessageAndCancelRecordTheCodeAndDeleteFiles) {
  Open();
  Manifest a = Start(kID, RandomBytes(100));
  std::optional<Message> none = ASSERT_VALUE(Receive(CancelOf(a, CancelDeadlineExceeded)));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(StatusOf(kID).State, StateCancelled);
  EXPECT_EQ(StatusOf(kID).ErrorCode, CancelDeadlineExceeded);
  EXPECT_EQ(StatusOf(kID).Bytes, 100u);  // left as it was

  Manifest b = Start(kID2, RandomBytes(7));
  ASSERT_TRUE(Receive(FinishOf(b)));
  EXPECT_FALSE(store_->Cancel(kID2, CancelSourceChanged));
  EXPECT_EQ(StatusOf(kID2).ErrorCode, CancelSourceChanged);
  EXPECT_RESULT_ERROR(store_->VerifiedPath(kID2), ErrVerifiedFileUnavailable);
  EXPECT_TRUE(Names(root_).empty());

  // The code is checked before the id.
  EXPECT_ERROR(store_->Cancel("never-seen-00000001", "IO_FAILED"), ErrCancelCode);
  EXPECT_ERROR(store_->Cancel("never-seen-00000001", CancelIOFailed), ErrTransferUnavailable);
}

TEST_F(ReceiveStoreTest, VerifiedPathChecksTheFileItself) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> replace;
  };
  const std::vector<Case> cases = {
      {"directory",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
      {"link",
       [](const std::string& p) {
         fs::rename(p, p + ".real");
         fs::create_symlink(p + ".real", p);
       }},
      {"other size", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"gone", [](const std::string& p) { fs::remove(p); }},
  };
  Open();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "verified-case-000" + std::to_string(n++);
    Manifest m = Start(id, RandomBytes(9));
    ASSERT_TRUE(Receive(FinishOf(m)));
    c.replace(StatusOf(id).Path);
    EXPECT_RESULT_ERROR(store_->VerifiedPath(id), ErrVerifiedFileIdentity);
  }
  EXPECT_RESULT_ERROR(store_->VerifiedPath("never-seen-00000001"), ErrVerifiedFileUnavailable);
}

TEST_F(ReceiveStoreTest, ReleaseAndCloseDeleteEveryFile) {
  Open();
  Manifest verified = Start(kID, RandomBytes(11));
  ASSERT_TRUE(Receive(FinishOf(verified)));
  Start(kID2, RandomBytes(MaxChunkSize + 1));  // partial stays open
  ASSERT_FALSE(store_->Expect(ManifestFor("prepared-00000003", DirectionUpload, {})));
  ASSERT_EQ(Names(root_).size(), 2u);

  ASSERT_FALSE(store_->Release(kID));
  EXPECT_RESULT_ERROR(store_->Status(kID), ErrTransferUnavailable);
  EXPECT_ERROR(store_->Release(kID), ErrTransferUnavailable);
  EXPECT_EQ(Names(root_), std::vector<std::string>{TransferFileStem(kID2) + ".partial"});

  Manifest another = Start("verified-00000004", RandomBytes(3));
  ASSERT_TRUE(Receive(FinishOf(another)));
  ASSERT_EQ(Names(root_).size(), 2u);
  EXPECT_FALSE(store_->Close());
  EXPECT_TRUE(Names(root_).empty());
  EXPECT_RESULT_ERROR(store_->Status(kID2), ErrTransferUnavailable);
  EXPECT_RESULT_ERROR(store_->Status("prepared-00000003"), ErrTransferUnavailable);
  // Still usable.
  Manifest after = Start(kID, RandomBytes(3));
  EXPECT_TRUE(ASSERT_VALUE(Receive(FinishOf(after))).has_value());
}

TEST_F(ReceiveStoreTest, FileFailuresEndTheRecordAsIOFailedAndLeaveNoFile) {
  struct Case {
    std::string op;
    bool beforeOpen;  // fails at the open message rather than at finish
    bool onWrite;     // fails at the chunk
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"open", true, false, ErrPartialCreate}, {"write", false, true, ErrPartialWrite},
      {"sync", false, false, ErrPartialSync},  {"close", false, false, ErrPartialClose},
      {"rename", false, false, ErrPublish},
  };
  Open();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string id = "io-failure-00000" + std::to_string(n++);
    base::Bytes content = RandomBytes(20);
    Manifest m = ManifestFor(id, DirectionUpload, content);
    ASSERT_FALSE(store_->Expect(m));
    if (c.beforeOpen) files_.FailNext(c.op, EACCES);
    auto opened = Receive(OpenOf(m));
    if (!c.beforeOpen) {
      ASSERT_TRUE(opened) << opened.error();
      if (c.onWrite) files_.FailNext(c.op, ENOSPC);
      auto chunk = Receive(ChunkOf(m, 0, content));
      if (!c.onWrite) {
        ASSERT_TRUE(chunk) << chunk.error();
        files_.FailNext(c.op, EIO);
        EXPECT_RESULT_ERROR(Receive(FinishOf(m)), c.want);
      } else {
        EXPECT_RESULT_ERROR(chunk, c.want);
      }
    } else {
      EXPECT_RESULT_ERROR(opened, c.want);
    }
    EXPECT_EQ(StatusOf(id).State, StateFailed);
    EXPECT_EQ(StatusOf(id).ErrorCode, CancelIOFailed);
    EXPECT_TRUE(Names(root_).empty());
  }
}

TEST_F(ReceiveStoreTest, FailedDirectoryFlushRefusesThePublication) {
  Open();
  Manifest m = Start(kID, RandomBytes(20));
  files_.FailNext("sync", EIO, /*skip=*/1);  // the file's flush runs, the directory's fails
  EXPECT_RESULT_ERROR(Receive(FinishOf(m)), ErrPublish);
  EXPECT_EQ(StatusOf(kID).State, StateFailed);
  EXPECT_EQ(StatusOf(kID).ErrorCode, CancelIOFailed);
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(ReceiveStoreTest, LeftoverPartialFromAnEarlierRunFailsTheOpenAndIsDeleted) {
  Open();
  const std::string leftover = root_ + "/" + TransferFileStem(kID) + ".partial";
  std::ofstream(leftover) << "old";
  Manifest m = ManifestFor(kID, DirectionUpload, base::Bytes{1});
  ASSERT_FALSE(store_->Expect(m));
  EXPECT_RESULT_ERROR(Receive(OpenOf(m)), ErrPartialCreate);
  EXPECT_EQ(StatusOf(kID).ErrorCode, CancelIOFailed);
  EXPECT_FALSE(fs::exists(leftover));
}

// What a run killed before its Close left in the directory goes when a store
// opens alone on it: files, staged directories however deep, links (never
// what they point to). Nothing outside the directory is touched.
TEST_F(ReceiveStoreTest, OpeningAloneClearsWhatAnEarlierRunLeft) {
  root_ = scratch_ / ".qs-bulk-receive";
  ASSERT_TRUE(fs::create_directory(root_));
  const std::string stem = TransferFileStem(kID);
  std::ofstream(root_ + "/" + stem + ".partial") << "half";
  std::ofstream(root_ + "/" + stem + ".complete") << "whole";
  std::string deep = root_ + "/.qs-upload-00000000000000000000000000000000.tmp";
  for (int i = 0; i < 40; ++i) deep += "/d" + std::to_string(i);
  ASSERT_TRUE(fs::create_directories(deep));
  std::ofstream(deep + "/f.bin") << "staged";
  ASSERT_TRUE(fs::create_directory(scratch_ / "outside"));
  std::ofstream(scratch_ / "outside/keep") << "keep";
  // Links under the store's own names: removed, never followed.
  fs::create_symlink(scratch_ / "outside", root_ + "/" + TransferFileStem(kID2) + ".complete");
  fs::create_symlink(scratch_ / "outside/keep",
                     root_ + "/.qs-upload-11111111111111111111111111111111.tmp");

  Open();
  EXPECT_TRUE(Names(root_).empty());
  EXPECT_EQ(Names(scratch_ / "outside"), std::vector<std::string>{"keep"});

  // And the transfer whose partial file was left is received anew.
  Manifest m = Start(kID, base::Bytes{7, 8});
  EXPECT_TRUE(Receive(FinishOf(m)));
  EXPECT_EQ(StatusOf(kID).State, StateVerified);
}

// Beside a store that lives on the directory, another one clears nothing.
TEST_F(ReceiveStoreTest, SecondStoreBesideALiveOneTouchesNothing) {
  Open();
  Manifest m = Start(kID, base::Bytes{1, 2, 3});
  auto second = NewReceiveStore(root_, MaxTransferSize, 8, files_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(Names(root_), std::vector<std::string>{TransferFileStem(kID) + ".partial"});
  EXPECT_TRUE(Receive(FinishOf(m)));
  EXPECT_EQ(StatusOf(kID).State, StateVerified);

  // Once both are gone, the next store is alone again.
  std::ofstream(root_ + "/" + TransferFileStem(kID2) + ".partial") << "x";
  store_.reset();
  second->reset();
  Open();
  EXPECT_TRUE(Names(root_).empty());
}

// A root the store was pointed at that holds what it did not make (someone's
// folder): only names the store and the workspace make there go, each taken
// whole; every other entry, and what lies beneath it, stays.
TEST_F(ReceiveStoreTest, OpeningAloneRemovesOnlyTheNamesTheStoreMakes) {
  const std::string root = scratch_ / "Documents";
  ASSERT_TRUE(fs::create_directories(root + "/photos/2024"));
  std::ofstream(root + "/notes.txt") << "mine";
  std::ofstream(root + "/photos/2024/a.jpg") << "mine";
  std::ofstream(root + "/" + TransferFileStem(kID) + ".partial") << "half";
  std::ofstream(root + "/" + TransferFileStem(kID) + ".complete.bak") << "mine";
  std::ofstream(root + "/.qs-upload-0123.tmp") << "mine";
  std::ofstream(root + "/.qs-clear-x") << "mine";
  ASSERT_TRUE(fs::create_directories(root + "/.qs-upload-00000000000000000000000000000000.tmp/a"));
  std::ofstream(root + "/.qs-upload-00000000000000000000000000000000.tmp/a/f.bin") << "staged";

  auto store = NewReceiveStore(root, MaxTransferSize, 8, files_);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(Names(root), (std::vector<std::string>{".qs-clear-x", ".qs-upload-0123.tmp",
                                                   TransferFileStem(kID) + ".complete.bak",
                                                   "notes.txt", "photos"}));
  EXPECT_TRUE(fs::exists(root + "/photos/2024/a.jpg"));
}

// A directory mounted under one of the store's names, here a bind mount of a
// folder of the same file system (so the same device number), is someone
// else's: the clear leaves it and what it shows alone. The mount lives in a
// namespace of one thread, which needs the privilege to make one.
TEST_F(ReceiveStoreTest, OpeningAloneLeavesABindMountUnderItsNamesAlone) {
  root_ = scratch_ / ".qs-bulk-receive";
  const std::string outside = scratch_ / "outside";
  const std::string mountPoint = root_ + "/.qs-upload-22222222222222222222222222222222.tmp";
  ASSERT_TRUE(fs::create_directories(mountPoint));
  ASSERT_TRUE(fs::create_directories(outside + "/sub"));
  std::ofstream(outside + "/keep") << "keep";
  std::ofstream(outside + "/sub/keep") << "keep";

  std::string skipped;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(outside.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      skipped = std::string("no mount namespace here: ") + std::strerror(errno);
      return;
    }
    auto store = NewReceiveStore(root_, MaxTransferSize, 8, files_);
    EXPECT_TRUE(store) << store.error();
    EXPECT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(Names(outside), (std::vector<std::string>{"keep", "sub"}));
  EXPECT_TRUE(fs::exists(outside + "/sub/keep"));
}

}  // namespace
}  // namespace cspbulk
