// Bulk transfer between two controllers over a real application channel.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "companion/cspbulk/controller.h"
#include "companion/cspbulk/messages_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/bulk_channel.h"
#include "testkit/error_assert.h"
#include "testkit/recording_file_system.h"

namespace cspbulk {
namespace {

using namespace cspbulk::testing;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kLargeFile = std::size_t{16} << 20;
#else
constexpr std::size_t kLargeFile = std::size_t{256} << 20;
#endif

// Writes `size` random bytes to `path` in pieces; its SHA-256.
Digest WriteRandomFile(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  base::crypto::Sha256Hasher hash;
  base::Bytes piece(1 << 20);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(piece.size(), size - done);
    base::SystemRandom().Fill(base::MutableByteView(piece).first(n));
    hash.Update(base::ByteView(piece).first(n));
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  return hash.Final();
}

Digest FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  base::crypto::Sha256Hasher hash;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hash.Update(base::AsBytes(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount()))));
  }
  return hash.Final();
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(scratch_ / "published");
    // The companion takes verified uploads away as the workspace does: a
    // new name for the same file.
    ASSERT_FALSE(ch_.Start());
    ASSERT_FALSE(ch_.Companion().SetVerifiedReceiver(
        [this](const Manifest& m, const std::string& path) -> base::Error {
          std::error_code ec;
          fs::create_hard_link(path, published(m.TransferID), ec);
          return ec ? base::Error::New("publish failed") : base::Error();
        }));
  }
  std::string published(const std::string& id) { return scratch_ / ("published/" + id); }

  // The companion sends `path` to the peer; the file's path in the peer's store.
  std::string Download(const std::string& id, const std::string& path) {
    std::shared_ptr<PreparedFile> file =
        ASSERT_VALUE(PrepareFile(path, id, DirectionDownload, MaxTransferSize));
    const Manifest m = file->Manifest();
    EXPECT_FALSE(ch_.Companion().Queue(file));
    EXPECT_FALSE(ch_.Peer().ExpectIncoming(m));
    EXPECT_FALSE(ch_.Peer().SendReady(base::Context::Background(), m));
    WaitResult peer = ch_.Peer().Wait(base::Context::Background(), id);
    EXPECT_FALSE(peer.err) << peer.err;
    EXPECT_EQ(peer.progress.State, StateVerified);
    WaitResult companion = ch_.Companion().Wait(base::Context::Background(), id);
    EXPECT_FALSE(companion.err) << companion.err;
    EXPECT_EQ(companion.progress, ProgressOf(m, StateVerified, m.TotalSize));
    EXPECT_FALSE(ch_.Companion().Release(id));
    return peer.progress.Path;
  }

  // The peer sends `path` to the companion; the published file's path.
  std::string Upload(const std::string& id, const std::string& path) {
    std::shared_ptr<PreparedFile> file =
        ASSERT_VALUE(PrepareFile(path, id, DirectionUpload, MaxTransferSize));
    EXPECT_FALSE(ch_.Companion().ExpectIncoming(file->Manifest()));
    EXPECT_FALSE(ch_.Peer().Stream(base::Context::Background(), file));
    // Handed on and forgotten by the companion's store.
    EXPECT_ERROR(ch_.Companion().Wait(base::Context::Background(), id).err, ErrTransferUnavailable);
    return published(id);
  }

  platform::ScratchDir scratch_;
  testkit::BulkChannel ch_{scratch_ / "companion-receive", scratch_ / "peer-receive"};
};

TEST_F(ChannelTest, FilesMoveBothWaysEqualBySHA256) {
  const std::vector<std::size_t> sizes = {0, 1, MaxChunkSize, MaxChunkSize + 1,
                                          (std::size_t{3} << 20) + 12345};
  int n = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string source = scratch_ / ("source-" + std::to_string(n));
    const Digest want = WriteRandomFile(source, size);
    const std::string down = "down-transfer-000" + std::to_string(n);
    const std::string up = "up-transfer-00000" + std::to_string(n);
    ++n;
    const std::string received = Download(down, source);
    EXPECT_EQ(fs::file_size(received), size);
    EXPECT_EQ(FileDigest(received), want);
    const std::string uploaded = Upload(up, source);
    EXPECT_EQ(fs::file_size(uploaded), size);
    EXPECT_EQ(FileDigest(uploaded), want);
  }
  EXPECT_TRUE(ch_.Serving());
  EXPECT_FALSE(ch_.PeerError());
}

TEST_F(ChannelTest, LargeFileBothWays) {
  const std::string source = scratch_ / "large";
  const Digest want = WriteRandomFile(source, kLargeFile);
  EXPECT_EQ(FileDigest(Download("large-download-001", source)), want);
  EXPECT_EQ(FileDigest(Upload("large-upload-00001", source)), want);
  EXPECT_TRUE(ch_.Serving());
}

TEST_F(ChannelTest, GrownSourceIsCancelledAndTheChannelLives) {
  const std::string source = scratch_ / "growing";
  WriteRandomFile(source, 2 * MaxChunkSize);
  std::shared_ptr<PreparedFile> file =
      ASSERT_VALUE(PrepareFile(source, "grown-download-01", DirectionDownload, MaxTransferSize));
  const Manifest m = file->Manifest();
  std::ofstream(source, std::ios::app) << "one more line";
  ASSERT_FALSE(ch_.Companion().Queue(file));
  ASSERT_FALSE(ch_.Peer().ExpectIncoming(m));
  ASSERT_FALSE(ch_.Peer().SendReady(base::Context::Background(), m));
  WaitResult peer = ch_.Peer().Wait(base::Context::Background(), m.TransferID);
  EXPECT_EQ(peer.progress.State, StateCancelled);
  EXPECT_EQ(peer.progress.ErrorCode, CancelSourceChanged);
  WaitResult companion = ch_.Companion().Wait(base::Context::Background(), m.TransferID);
  EXPECT_ERROR(companion.err, ErrSourceChanged);
  EXPECT_TRUE(fs::is_empty(scratch_ / "peer-receive"));

  const std::string again = scratch_ / "again";
  const Digest want = WriteRandomFile(again, 1000);
  EXPECT_EQ(FileDigest(Download("after-grown-00001", again)), want);
  EXPECT_TRUE(ch_.Serving());
  EXPECT_FALSE(ch_.PeerError());
}

TEST_F(ChannelTest, ReleasedDownloadIgnoresTheLateReadyAndTheChannelLives) {
  // What an aborted response delivery does: the queued transfer is released
  // while the peer's ready may already be on its way.
  const std::string source = scratch_ / "released";
  WriteRandomFile(source, 500);
  std::shared_ptr<PreparedFile> file =
      ASSERT_VALUE(PrepareFile(source, "released-down-001", DirectionDownload, MaxTransferSize));
  const Manifest m = file->Manifest();
  ASSERT_FALSE(ch_.Companion().Queue(file));
  ASSERT_FALSE(ch_.Companion().Release(m.TransferID));
  EXPECT_RESULT_ERROR(ch_.Companion().Status(m.TransferID), ErrTransferUnavailable);
  ASSERT_FALSE(ch_.Peer().SendReady(base::Context::Background(), m));

  const Digest want = WriteRandomFile(scratch_ / "next", 700);
  EXPECT_EQ(FileDigest(Download("after-release-001", scratch_ / "next")), want);
  EXPECT_TRUE(ch_.Serving());
}

TEST_F(ChannelTest, UploadCancelledHereWhileChunksAreInFlight) {
  const std::string source = scratch_ / "cancelled";
  WriteRandomFile(source, 64 * MaxChunkSize);
  std::shared_ptr<PreparedFile> file =
      ASSERT_VALUE(PrepareFile(source, "cancel-upload-0001", DirectionUpload, MaxTransferSize));
  const Manifest m = file->Manifest();
  ASSERT_FALSE(ch_.Companion().ExpectIncoming(m));
  base::Signal started;
  std::future<base::Error> streaming = std::async(std::launch::async, [&] {
    return ch_.Peer().Stream(base::Context::Background(), file, [&](const Progress& p) {
      if (p.Bytes > 0) started.Notify();
    });
  });
  ASSERT_FALSE(started.Wait(base::Context::Background()));
  ASSERT_FALSE(
      ch_.Companion().Cancel(base::Context::Background(), m.TransferID, CancelCallerCancelled));
  // The peer's stream stops at the companion's cancel.
  EXPECT_ERROR(streaming.get(), base::ErrCanceled);
  EXPECT_EQ(ASSERT_VALUE(ch_.Peer().Status(m.TransferID)).ErrorCode, CancelCallerCancelled);
  EXPECT_TRUE(fs::is_empty(scratch_ / "companion-receive"));

  const Digest want = WriteRandomFile(scratch_ / "next", 300);
  EXPECT_EQ(FileDigest(Upload("after-cancel-00001", scratch_ / "next")), want);
  EXPECT_TRUE(ch_.Serving());
  EXPECT_FALSE(ch_.PeerError());
}

TEST_F(ChannelTest, ProtocolBreachesStillEndTheChannel) {
  struct Case {
    std::string name;
    std::function<void(testkit::BulkChannel&, const Manifest&)> provoke;
  };
  const std::vector<Case> cases = {
      {"second ready",
       [](testkit::BulkChannel& ch, const Manifest& m) {
         // The companion streams after the first; the second is a breach.
         EXPECT_FALSE(ch.Peer().ExpectIncoming(m));
         EXPECT_FALSE(ch.PeerSend(ReadyOf(m)));
         EXPECT_FALSE(ch.PeerSend(ReadyOf(m)));
       }},
      {"early ack",
       [](testkit::BulkChannel& ch, const Manifest& m) { EXPECT_FALSE(ch.PeerSend(AckOf(m))); }},
      {"chunk of an id never seen",
       [](testkit::BulkChannel& ch, const Manifest& m) {
         Manifest other = m;
         other.TransferID = "never-seen-000001";
         other.Direction = DirectionUpload;
         EXPECT_FALSE(ch.PeerSend(ChunkOf(other, 0, base::Bytes{1})));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScratchDir dir;
    testkit::BulkChannel ch(dir / "c", dir / "p");
    ASSERT_FALSE(ch.Start());
    const std::string source = dir / "src";
    WriteRandomFile(source, 3 * MaxChunkSize);
    std::shared_ptr<PreparedFile> file =
        ASSERT_VALUE(PrepareFile(source, "breach-download-1", DirectionDownload, MaxTransferSize));
    const Manifest m = file->Manifest();
    ASSERT_FALSE(ch.Companion().Queue(file));
    c.provoke(ch, m);
    EXPECT_ERROR(ch.WaitServed(), cspapplication::ErrBulkReceiveFailed);
  }
}

TEST(ChannelWriteFailureTest, AReceiversFailedWriteEndsTheChannelAndNothingStaysBlocked) {
  // Larger than what the sockets buffer, so the sender is still writing when
  // the receiver gives up.
  constexpr std::size_t kSize = 256 * MaxChunkSize;
  struct Case {
    std::string name;
    bool upload;       // the companion receives (else the peer does)
    std::string op;    // the receiver's file step that fails
    int skip;          // calls of it that still run
    base::Error want;  // the receiver's refusal
  };
  const std::vector<Case> cases = {
      {"download, chunk write", false, "write", 3, ErrPartialWrite},
      {"download, flush at finish", false, "sync", 0, ErrPartialSync},
      {"upload, chunk write", true, "write", 3, ErrPartialWrite},
      {"upload, flush at finish", true, "sync", 0, ErrPartialSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScratchDir dir;
    testkit::RecordingFileSystem companionFiles, peerFiles;
    testkit::BulkChannel ch(dir / "c", dir / "p", companionFiles, peerFiles);
    ASSERT_FALSE(ch.Start());
    const std::string source = dir / "src";
    WriteRandomFile(source, kSize);
    const std::string id = c.upload ? "failed-upload-0001" : "failed-download-01";
    std::shared_ptr<PreparedFile> file = ASSERT_VALUE(
        PrepareFile(source, id, c.upload ? DirectionUpload : DirectionDownload, MaxTransferSize));
    const Manifest m = file->Manifest();
    (c.upload ? companionFiles : peerFiles).FailNext(c.op, ENOSPC, c.skip);

    if (c.upload) {
      ASSERT_FALSE(ch.Companion().ExpectIncoming(m));
      // The companion's store refuses, which ends the channel (the refusal
      // itself stays inside the companion), and the peer's stream with it.
      EXPECT_TRUE(ch.Peer().Stream(base::Context::Background(), file));
      EXPECT_ERROR(ch.WaitServed(), cspapplication::ErrBulkReceiveFailed);
    } else {
      ASSERT_FALSE(ch.Companion().Queue(file));
      ASSERT_FALSE(ch.Peer().ExpectIncoming(m));
      ASSERT_FALSE(ch.Peer().SendReady(base::Context::Background(), m));
      // The peer's refusal ends the channel from its side; the companion's
      // channel and its stream end with it.
      EXPECT_TRUE(ch.WaitServed());
      EXPECT_ERROR(ch.PeerError(), c.want);
      EXPECT_TRUE(ch.Companion().Wait(base::Context::Background(), id).err);
    }
    EXPECT_TRUE(fs::is_empty(dir / "c"));
    EXPECT_TRUE(fs::is_empty(dir / "p"));
  }
}

}  // namespace
}  // namespace cspbulk
