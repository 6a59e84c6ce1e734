#include "companion/cspbulk/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "companion/cspbulk/messages_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/recording_file_system.h"

namespace cspbulk {
namespace {

using namespace cspbulk::testing;
namespace fs = std::filesystem;

const std::string kUp = "upload-000000000001";
const std::string kDown = "download-0000000001";

// What the controller sends to the peer, in order; waits on its arrival.
class Outbox {
 public:
  SendFunc Func() {
    return [this](const base::Context&, const Message& m) -> base::Error {
      std::lock_guard lock(mu_);
      if (fail_) return fail_;
      messages_.push_back(m);
      cv_.notify_all();
      return {};
    };
  }
  // Waits until a message of `kind` is among those sent; returns it.
  Message WaitFor(Kind kind) {
    std::unique_lock lock(mu_);
    const Message* found = nullptr;
    cv_.wait(lock, [&] {
      for (const Message& m : messages_)
        if (m.Kind == kind) found = &m;
      return found != nullptr;
    });
    return *found;
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<Kind> Kinds() {
    std::vector<Kind> out;
    for (const Message& m : Messages()) out.push_back(m.Kind);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  base::Error fail_;
};

base::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiveRoot_ = scratch_ / ".qs-bulk-receive";
    store_ = ASSERT_VALUE(NewReceiveStore(receiveRoot_, MaxTransferSize, 8));
    controller_ = NewController(store_);
  }
  void Bind() { ASSERT_FALSE(controller_->BindSender(outbox_.Func())); }

  base::Error Receive(const Message& m) {
    return controller_->ReceiveBulk(base::Context::Background(), m);
  }
  // The peer's open, chunks and finish of `content`.
  base::Error Upload(const Manifest& m, base::ByteView content) {
    if (base::Error err = Receive(OpenOf(m))) return err;
    for (const Message& c : ChunksOf(m, content))
      if (base::Error err = Receive(c)) return err;
    return Receive(FinishOf(m));
  }
  std::shared_ptr<PreparedFile> Prepare(const std::string& id, base::ByteView content) {
    const std::string path = scratch_ / ("src-" + id);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return ASSERT_VALUE(PrepareFile(path, id, DirectionDownload, MaxTransferSize));
  }
  // The peer's side of a download: collects the stream until finish or cancel.
  base::Bytes StreamedData() {
    base::Bytes out;
    for (const Message& m : outbox_.Messages())
      if (m.Kind == KindChunk) out.insert(out.end(), m.Data.begin(), m.Data.end());
    return out;
  }

  platform::ScratchDir scratch_;
  std::string receiveRoot_;
  std::shared_ptr<ReceiveStore> store_;
  std::shared_ptr<Controller> controller_;
  Outbox outbox_;
};

TEST_F(ControllerTest, UploadHandedToTheVerifiedReceiverThenAcknowledged) {
  base::Bytes content = RandomBytes(2 * MaxChunkSize + 3);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  base::Bytes handed;
  Manifest handedManifest;
  ASSERT_FALSE(controller_->SetVerifiedReceiver([&](const Manifest& got, const std::string& path) {
    handedManifest = got;
    handed = ReadFile(path);
    // Not acknowledged yet: the callback runs first.
    EXPECT_TRUE(outbox_.Messages().empty());
    return base::Error();
  }));
  Bind();
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  ASSERT_FALSE(Upload(m, content));
  EXPECT_EQ(handedManifest, m);
  EXPECT_EQ(handed, content);
  EXPECT_EQ(outbox_.Messages(), std::vector<Message>{AckOf(m)});
  // Taken away: the store forgot it and deleted its files.
  WaitResult w = controller_->Wait(base::Context::Background(), kUp);
  EXPECT_ERROR(w.err, ErrTransferUnavailable);
  EXPECT_TRUE(fs::is_empty(receiveRoot_));
}

TEST(ControllerDurability, TheAcknowledgementFollowsTheFlushOfFileAndDirectory) {
  platform::ScratchDir scratch;
  testkit::RecordingFileSystem files;
  const std::string root = scratch / ".qs-bulk-receive";
  std::shared_ptr<Controller> controller =
      NewController(ASSERT_VALUE(NewReceiveStore(root, MaxTransferSize, 8, files)));
  std::vector<std::string> flushedAtAck;
  ASSERT_FALSE(controller->BindSender([&](const base::Context&, const Message& m) {
    if (m.Kind == KindAck) flushedAtAck = files.StepsOf("sync");
    return base::Error();
  }));
  base::Bytes content = RandomBytes(100);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  ASSERT_FALSE(controller->ExpectIncoming(m));
  ASSERT_FALSE(controller->ReceiveBulk(base::Context::Background(), OpenOf(m)));
  ASSERT_FALSE(controller->ReceiveBulk(base::Context::Background(), ChunkOf(m, 0, content)));
  ASSERT_FALSE(controller->ReceiveBulk(base::Context::Background(), FinishOf(m)));
  EXPECT_EQ(flushedAtAck,
            (std::vector<std::string>{"sync " + root + "/" + TransferFileStem(kUp) + ".partial",
                                      "sync " + root}));
}

TEST_F(ControllerTest, RefusedVerifiedFileIsCancelledInsteadOfAcknowledged) {
  base::Bytes content = RandomBytes(10);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  ASSERT_FALSE(controller_->SetVerifiedReceiver(
      [](const Manifest&, const std::string&) { return base::Error::New("disk full"); }));
  Bind();
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  ASSERT_FALSE(Upload(m, content));
  EXPECT_EQ(outbox_.Messages(), std::vector<Message>{CancelOf(m, CancelIOFailed)});
  EXPECT_ERROR(controller_->Wait(base::Context::Background(), kUp).err, ErrTransferUnavailable);
  EXPECT_TRUE(fs::is_empty(receiveRoot_));
}

TEST_F(ControllerTest, UploadWithoutReceiverStaysVerifiedUntilRelease) {
  base::Bytes content = RandomBytes(10);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  Bind();
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  ASSERT_FALSE(Upload(m, content));
  EXPECT_EQ(outbox_.Messages(), std::vector<Message>{AckOf(m)});
  WaitResult w = controller_->Wait(base::Context::Background(), kUp);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.progress.State, StateVerified);
  EXPECT_EQ(ReadFile(w.progress.Path), content);
  EXPECT_EQ(ASSERT_VALUE(controller_->VerifiedPath(kUp)), w.progress.Path);
  ASSERT_FALSE(controller_->Release(kUp));
  EXPECT_RESULT_ERROR(controller_->Status(kUp), ErrTransferUnavailable);
  EXPECT_TRUE(fs::is_empty(receiveRoot_));
}

TEST_F(ControllerTest, AcknowledgementSendFailureEndsTheChannelAndKeepsTheRecord) {
  base::Bytes content = RandomBytes(10);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  // No sender bound.
  EXPECT_ERROR(Upload(m, content), ErrAckSenderUnavailable);
  Bind();
  const base::Error gone = base::Error::New("writer gone");
  outbox_.FailWith(gone);
  Manifest n = ManifestFor(kUp + "-2", DirectionUpload, content);
  ASSERT_FALSE(controller_->ExpectIncoming(n));
  EXPECT_TRUE(Upload(n, content).SameAs(gone));
  EXPECT_EQ(ASSERT_VALUE(controller_->Status(n.TransferID)).State, StateVerified);
}

TEST_F(ControllerTest, SetUpRulesAndRegistrationConflicts) {
  EXPECT_ERROR(controller_->SetVerifiedReceiver(VerifiedReceiver()), ErrVerifiedReceiverRequired);
  EXPECT_ERROR(controller_->BindSender(SendFunc()), ErrSenderRequired);
  // Queue before BindSender refuses and closes the file.
  std::shared_ptr<PreparedFile> early = Prepare(kDown, RandomBytes(5));
  EXPECT_ERROR(controller_->Queue(early), ErrQueuedSourceRejected);
  EXPECT_ERROR(early->Stream(base::Context::Background(), outbox_.Func()),
               ErrPreparedSourceUnavailable);
  EXPECT_ERROR(controller_->Queue(nullptr), ErrQueuedSourceUnavailable);
  EXPECT_ERROR(controller_->Stream(base::Context::Background(), nullptr), ErrStreamUnavailable);
  EXPECT_ERROR(
      controller_->SendReady(base::Context::Background(), ManifestFor(kUp, DirectionUpload, {})),
      ErrReadinessSenderUnavailable);

  Bind();
  EXPECT_ERROR(controller_->BindSender(outbox_.Func()), ErrSenderBound);
  Manifest m = ManifestFor(kUp, DirectionUpload, {});
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  EXPECT_ERROR(controller_->ExpectIncoming(m), ErrClosedOrExists);
  EXPECT_ERROR(controller_->SetVerifiedReceiver(
                   [](const Manifest&, const std::string&) { return base::Error(); }),
               ErrVerifiedReceiverSet);
  // The store's refusal is answered and the signal removed again.
  Manifest bad = m;
  bad.TransferID = "bad id";
  EXPECT_ERROR(controller_->ExpectIncoming(bad), ErrReceiveManifest);

  ASSERT_FALSE(controller_->Queue(Prepare(kDown, RandomBytes(5))));
  std::shared_ptr<PreparedFile> same = Prepare(kDown, RandomBytes(5));
  EXPECT_ERROR(controller_->Queue(same), ErrQueuedSourceRejected);
  EXPECT_ERROR(controller_->Stream(base::Context::Background(), Prepare(kDown, RandomBytes(5))),
               ErrOutboundRejected);
}

TEST_F(ControllerTest, SendReadySendsTheManifestAndRegistersNothing) {
  Bind();
  Manifest m = ManifestFor(kUp, DirectionUpload, base::Bytes{1, 2});
  ASSERT_FALSE(controller_->SendReady(base::Context::Background(), m));
  EXPECT_EQ(outbox_.Messages(), std::vector<Message>{ReadyOf(m)});
  EXPECT_RESULT_ERROR(controller_->Status(kUp), ErrTransferUnavailable);
  Manifest bad = m;
  bad.Direction = static_cast<Direction>(0);
  EXPECT_ERROR(controller_->SendReady(base::Context::Background(), bad), ErrReadinessUnavailable);
}

TEST_F(ControllerTest, QueuedDownloadStartsOnReadyAndEndsOnAck) {
  Bind();
  base::Bytes content = RandomBytes(MaxChunkSize + 1);
  std::shared_ptr<PreparedFile> file = Prepare(kDown, content);
  const Manifest m = file->Manifest();
  std::mutex reportMu;
  std::vector<std::uint64_t> reported;
  ASSERT_FALSE(controller_->Queue(file, [&](const Progress& p) {
    std::lock_guard lock(reportMu);
    reported.push_back(p.Bytes);
  }));
  EXPECT_TRUE(outbox_.Messages().empty());
  EXPECT_EQ(ASSERT_VALUE(controller_->Status(kDown)).State, StatePrepared);
  EXPECT_ERROR(Receive(AckOf(m)), ErrAckRejected);  // an ack before the stream began

  ASSERT_FALSE(Receive(ReadyOf(m)));
  outbox_.WaitFor(KindFinish);
  EXPECT_EQ(StreamedData(), content);
  EXPECT_ERROR(Receive(ReadyOf(m)), ErrReadinessRejected);  // a second ready
  ASSERT_FALSE(Receive(AckOf(m)));
  WaitResult w = controller_->Wait(base::Context::Background(), kDown);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.progress, ProgressOf(m, StateVerified, m.TotalSize));
  std::lock_guard lock(reportMu);
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{0, MaxChunkSize, MaxChunkSize + 1}));
}

TEST_F(ControllerTest, ReadyAndAckThatDoNotFitAreRefused) {
  Bind();
  std::shared_ptr<PreparedFile> queued = Prepare(kDown, RandomBytes(4));
  const Manifest m = queued->Manifest();
  ASSERT_FALSE(controller_->Queue(queued));
  Manifest otherDigest = m;
  otherDigest.SHA256[0] ^= 1;
  Manifest otherSize = m;
  otherSize.TotalSize = 5;
  EXPECT_ERROR(Receive(ReadyOf(otherDigest)), ErrReadinessRejected);
  EXPECT_ERROR(Receive(ReadyOf(otherSize)), ErrReadinessRejected);
  EXPECT_ERROR(Receive(ReadyOf(ManifestFor("unknown-0000000001", DirectionDownload, {}))),
               ErrReadinessRejected);
  EXPECT_ERROR(Receive(AckOf(ManifestFor("unknown-0000000001", DirectionDownload, {}))),
               ErrAckRejected);

  // A ready for a transfer that Stream started.
  std::shared_ptr<PreparedFile> streamed = Prepare("streamed-000000001", RandomBytes(4));
  const Manifest s = streamed->Manifest();
  std::thread streaming(
      [&] { EXPECT_FALSE(controller_->Stream(base::Context::Background(), streamed)); });
  outbox_.WaitFor(KindFinish);
  EXPECT_ERROR(Receive(ReadyOf(s)), ErrReadinessRejected);
  Manifest ackOtherDigest = s;
  ackOtherDigest.SHA256[3] ^= 1;
  EXPECT_ERROR(Receive(AckOf(ackOtherDigest)), ErrAckRejected);
  ASSERT_FALSE(Receive(AckOf(s)));
  streaming.join();
  EXPECT_EQ(ASSERT_VALUE(controller_->Status(s.TransferID)).State, StateVerified);
}

TEST_F(ControllerTest, PeerCancelOfADownload) {
  Bind();
  std::shared_ptr<PreparedFile> file = Prepare(kDown, RandomBytes(4));
  const Manifest m = file->Manifest();
  ASSERT_FALSE(controller_->Queue(file));
  Manifest otherDirection = m;
  otherDirection.Direction = DirectionUpload;
  EXPECT_ERROR(Receive(CancelOf(otherDirection, CancelIOFailed)), ErrCancelDirection);
  ASSERT_FALSE(Receive(CancelOf(m, CancelDeadlineExceeded)));
  WaitResult w = controller_->Wait(base::Context::Background(), kDown);
  EXPECT_ERROR(w.err, base::ErrCanceled);
  EXPECT_EQ(w.progress.State, StateCancelled);
  EXPECT_EQ(w.progress.ErrorCode, CancelDeadlineExceeded);
}

TEST_F(ControllerTest, CancelOfAQueuedDownloadTellsThePeerAndWaitsForRelease) {
  Bind();
  std::shared_ptr<PreparedFile> file = Prepare(kDown, RandomBytes(4));
  const Manifest m = file->Manifest();
  ASSERT_FALSE(controller_->Queue(file));
  ASSERT_FALSE(controller_->Cancel(base::Context::Background(), kDown, CancelCallerCancelled));
  EXPECT_EQ(outbox_.Messages(), std::vector<Message>{CancelOf(m, CancelCallerCancelled)});
  EXPECT_EQ(ASSERT_VALUE(controller_->Status(kDown)).State, StateCancelled);
  // Not ended: a Wait gives up only with its own context.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  WaitResult early = controller_->Wait(ended, kDown);
  EXPECT_ERROR(early.err, base::ErrCanceled);
  EXPECT_EQ(early.progress, Progress{});

  std::thread waiter([&] {
    // Released meanwhile (before or while it waits): no longer found.
    EXPECT_ERROR(controller_->Wait(base::Context::Background(), kDown).err, ErrTransferUnavailable);
  });
  ASSERT_FALSE(controller_->Release(kDown));
  waiter.join();
  EXPECT_ERROR(file->Stream(base::Context::Background(), outbox_.Func()),
               ErrPreparedSourceUnavailable);  // the source was closed
}

// Queued transfers that are "prepared" or "active" hold their sources open,
// so there are at most kMaxQueuedTransfers of them; past that a queue is
// refused and its file closed. One cancelled before its ready, here or by the
// peer, closes its source at once and frees its place; a started one keeps
// its place until it ends.
TEST_F(ControllerTest, QueuedTransfersAreBoundedAndOneCancelledBeforeItsReadyClosesItsSource) {
  Bind();
  auto id = [](std::size_t i) { return "download-" + std::to_string(1000000000 + i); };
  std::vector<std::shared_ptr<PreparedFile>> files;
  for (std::size_t i = 0; i < kMaxQueuedTransfers; ++i) {
    files.push_back(Prepare(id(i), RandomBytes(3)));
    ASSERT_FALSE(controller_->Queue(files.back())) << i;
  }
  std::size_t next = kMaxQueuedTransfers;
  auto refused = [&] {
    std::shared_ptr<PreparedFile> over = Prepare(id(next++), RandomBytes(3));
    EXPECT_ERROR(controller_->Queue(over), ErrQueuedSourceRejected);
    EXPECT_ERROR(over->Stream(base::Context::Background(), outbox_.Func()),
                 ErrPreparedSourceUnavailable);  // closed
  };
  refused();

  // Started: still holds its place while it runs and awaits the ack.
  ASSERT_FALSE(Receive(ReadyOf(files[0]->Manifest())));
  outbox_.WaitFor(KindFinish);
  refused();

  ASSERT_FALSE(controller_->Cancel(base::Context::Background(), id(1), CancelCallerCancelled));
  EXPECT_ERROR(files[1]->Stream(base::Context::Background(), outbox_.Func()),
               ErrPreparedSourceUnavailable);
  ASSERT_FALSE(Receive(CancelOf(files[2]->Manifest(), CancelCallerCancelled)));
  EXPECT_ERROR(files[2]->Stream(base::Context::Background(), outbox_.Func()),
               ErrPreparedSourceUnavailable);
  EXPECT_EQ(ASSERT_VALUE(controller_->Status(id(1))).State, StateCancelled);
  EXPECT_EQ(ASSERT_VALUE(controller_->Status(id(2))).State, StateCancelled);
  ASSERT_FALSE(controller_->Queue(Prepare(id(next++), RandomBytes(3))));
  ASSERT_FALSE(controller_->Queue(Prepare(id(next++), RandomBytes(3))));
  refused();
}

// The ended-upload callback hears of every incoming transfer that ended
// without its file being handed on: the peer's cancel, a refused message, a
// verified file that was refused. Not of one handed on, nor of a Cancel here.
TEST_F(ControllerTest, IncomingEndedReceiverHearsOfUploadsThatEndedWithoutTheirFile) {
  EXPECT_ERROR(controller_->SetIncomingEndedReceiver(IncomingEndedReceiver()),
               ErrIncomingEndedReceiverRequired);
  std::vector<std::string> ended;
  ASSERT_FALSE(controller_->SetIncomingEndedReceiver(
      [&](const std::string& transferID) { ended.push_back(transferID); }));
  EXPECT_ERROR(controller_->SetIncomingEndedReceiver([](const std::string&) {}),
               ErrIncomingEndedReceiverSet);
  bool refuse = false;
  ASSERT_FALSE(controller_->SetVerifiedReceiver([&](const Manifest&, const std::string&) {
    return refuse ? base::Error::New("refused") : base::Error();
  }));
  Bind();
  const base::Bytes content = RandomBytes(10);
  auto upload = [&](int i) {
    Manifest m = ManifestFor("upload-00000000000" + std::to_string(i), DirectionUpload, content);
    EXPECT_FALSE(controller_->ExpectIncoming(m));
    return m;
  };

  Manifest cancelled = upload(1);
  ASSERT_FALSE(Receive(CancelOf(cancelled, CancelCallerCancelled)));
  Manifest refusedMessage = upload(2);
  Message early = ChunksOf(refusedMessage, content)[0];
  EXPECT_ERROR(Receive(early), ErrChunkSequence);
  Manifest handedOn = upload(3);
  ASSERT_FALSE(Upload(handedOn, content));
  refuse = true;
  Manifest refusedFile = upload(4);
  ASSERT_FALSE(Upload(refusedFile, content));
  Manifest cancelledHere = upload(5);
  ASSERT_FALSE(controller_->Cancel(base::Context::Background(), cancelledHere.TransferID,
                                   CancelCallerCancelled));
  EXPECT_EQ(ended, (std::vector<std::string>{cancelled.TransferID, refusedMessage.TransferID,
                                             refusedFile.TransferID}));
}

TEST_F(ControllerTest, CancelRefusals) {
  EXPECT_ERROR(controller_->Cancel(base::Context::Background(), kUp, "Io_Failed"),
               ErrCancellationRejected);
  EXPECT_ERROR(controller_->Cancel(base::Context::Background(), kUp, CancelIOFailed),
               ErrTransferUnavailable);
  Manifest m = ManifestFor(kUp, DirectionUpload, {});
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  EXPECT_ERROR(controller_->Cancel(base::Context::Background(), kUp, CancelIOFailed),
               ErrCancellationSenderUnavailable);
  EXPECT_EQ(ASSERT_VALUE(controller_->Status(kUp)).State, StateCancelled);  // still cancelled
}

// An ended context is the send's business: the transfer still ends here and
// the answer is what the sender made of it.
TEST_F(ControllerTest, EndedContextStillCancelsHereAndAnswersTheSend) {
  const base::Error refused = base::Error::New("sender refuses an ended context");
  std::vector<Message> sent;
  ASSERT_FALSE(controller_->BindSender([&](const base::Context& ctx, const Message& m) {
    sent.push_back(m);
    return ctx.Done() ? refused : base::Error();
  }));
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Bytes content = RandomBytes(MaxChunkSize + 1);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  ASSERT_FALSE(Receive(OpenOf(m)));
  ASSERT_FALSE(Receive(ChunksOf(m, content)[0]));

  EXPECT_TRUE(controller_->Cancel(ended, kUp, CancelCallerCancelled).SameAs(refused));
  Progress p = ASSERT_VALUE(controller_->Status(kUp));
  ASSERT_EQ(p.State, StateCancelled);
  EXPECT_EQ(p.ErrorCode, CancelCallerCancelled);
  EXPECT_TRUE(fs::is_empty(receiveRoot_));
  EXPECT_FALSE(controller_->Wait(base::Context::Background(), kUp).err);  // ended

  EXPECT_TRUE(controller_->SendReady(ended, m).SameAs(refused));
  EXPECT_EQ(sent, (std::vector<Message>{CancelOf(m, CancelCallerCancelled), ReadyOf(m)}));
}

TEST_F(ControllerTest, StreamSendsAtOnceAndAnswersAtTheAcknowledgement) {
  Bind();
  base::Bytes content = RandomBytes(3 * MaxChunkSize);
  std::shared_ptr<PreparedFile> file = Prepare(kDown, content);
  const Manifest m = file->Manifest();
  std::thread peer([&] {
    outbox_.WaitFor(KindFinish);
    EXPECT_EQ(ASSERT_VALUE(controller_->Status(kDown)).Bytes, content.size());
    EXPECT_FALSE(Receive(AckOf(m)));
  });
  EXPECT_FALSE(controller_->Stream(base::Context::Background(), file));
  peer.join();
  EXPECT_EQ(StreamedData(), content);
  EXPECT_EQ(controller_->Wait(base::Context::Background(), kDown).progress.State, StateVerified);
}

TEST_F(ControllerTest, StreamOfASourceThatChangedFails) {
  Bind();
  std::shared_ptr<PreparedFile> file = Prepare(kDown, RandomBytes(100));
  std::ofstream(scratch_ / ("src-" + kDown), std::ios::app) << "grown";
  EXPECT_ERROR(controller_->Stream(base::Context::Background(), file), ErrSourceChanged);
  EXPECT_EQ(outbox_.Messages().back(), CancelOf(file->Manifest(), CancelSourceChanged));
  WaitResult w = controller_->Wait(base::Context::Background(), kDown);
  EXPECT_ERROR(w.err, ErrSourceChanged);
  EXPECT_EQ(w.progress.State, StateFailed);
  EXPECT_EQ(w.progress.ErrorCode, CancelIOFailed);
}

TEST_F(ControllerTest, CloseEndsEverythingOnceAndRefusesAfterwards) {
  Bind();
  std::shared_ptr<PreparedFile> file = Prepare(kDown, RandomBytes(4));
  ASSERT_FALSE(controller_->Queue(file));
  base::Bytes content = RandomBytes(MaxChunkSize + 9);
  Manifest up = ManifestFor(kUp, DirectionUpload, content);
  ASSERT_FALSE(controller_->ExpectIncoming(up));
  ASSERT_FALSE(Receive(OpenOf(up)));
  ASSERT_FALSE(Receive(ChunksOf(up, content).front()));
  ASSERT_FALSE(fs::is_empty(receiveRoot_));

  std::thread waiter([&] {
    EXPECT_ERROR(controller_->Wait(base::Context::Background(), kUp).err, ErrTransferUnavailable);
  });
  EXPECT_FALSE(controller_->Close());
  waiter.join();
  EXPECT_FALSE(controller_->Close());
  EXPECT_TRUE(fs::is_empty(receiveRoot_));
  EXPECT_ERROR(Receive(ChunksOf(up, content).back()), ErrControllerClosed);
  EXPECT_ERROR(controller_->ExpectIncoming(up), ErrClosedOrExists);
  EXPECT_ERROR(controller_->Queue(Prepare("another-0000000001", RandomBytes(1))),
               ErrQueuedSourceRejected);
  EXPECT_ERROR(controller_->Cancel(base::Context::Background(), kUp, CancelIOFailed),
               ErrControllerClosed);
  EXPECT_ERROR(file->Stream(base::Context::Background(), outbox_.Func()),
               ErrPreparedSourceUnavailable);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_ERROR(controller_->ReceiveBulk(ended, OpenOf(up)), ErrControllerUnavailable);
}

TEST_F(ControllerTest, WaitWokenByReleaseNoLongerFindsTheUpload) {
  base::Bytes content = RandomBytes(MaxChunkSize + 1);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  ASSERT_FALSE(Receive(OpenOf(m)));
  std::thread waiter([&] {
    EXPECT_ERROR(controller_->Wait(base::Context::Background(), kUp).err, ErrTransferUnavailable);
  });
  ASSERT_FALSE(controller_->Release(kUp));
  waiter.join();
  EXPECT_TRUE(fs::is_empty(receiveRoot_));
}

TEST_F(ControllerTest, CancelMessageForAnIdNeverSeenEndsTheChannel) {
  Manifest m = ManifestFor(kUp, DirectionUpload, {});
  EXPECT_ERROR(Receive(CancelOf(m, CancelIOFailed)), ErrReceiveAuthority);
  EXPECT_ERROR(Receive(ChunkOf(m, 0, base::Bytes{1})), ErrReceiveAuthority);
}

// Messages the peer had in flight when this side ended a transfer are
// dropped quietly; the channel lives.
TEST_F(ControllerTest, LateMessagesOfTransfersEndedHereAreDropped) {
  Bind();
  base::Bytes content = RandomBytes(2 * MaxChunkSize);
  struct Case {
    std::string name;
    std::function<std::vector<Message>(const std::string& id)> run;  // ends it; the late messages
  };
  const std::vector<Case> cases = {
      {"upload cancelled here",
       [&](const std::string& id) {
         Manifest m = ManifestFor(id, DirectionUpload, content);
         EXPECT_FALSE(controller_->ExpectIncoming(m));
         EXPECT_FALSE(Receive(OpenOf(m)));
         EXPECT_FALSE(Receive(ChunksOf(m, content)[0]));
         EXPECT_FALSE(controller_->Cancel(base::Context::Background(), id, CancelCallerCancelled));
         return std::vector<Message>{ChunksOf(m, content)[1], FinishOf(m),
                                     CancelOf(m, CancelCallerCancelled)};
       }},
      {"prepared upload cancelled here",
       [&](const std::string& id) {
         Manifest m = ManifestFor(id, DirectionUpload, content);
         EXPECT_FALSE(controller_->ExpectIncoming(m));
         EXPECT_FALSE(controller_->Cancel(base::Context::Background(), id, CancelCallerCancelled));
         return std::vector<Message>{OpenOf(m), ChunksOf(m, content)[0]};
       }},
      {"upload released",
       [&](const std::string& id) {
         Manifest m = ManifestFor(id, DirectionUpload, content);
         EXPECT_FALSE(controller_->ExpectIncoming(m));
         EXPECT_FALSE(Receive(OpenOf(m)));
         EXPECT_FALSE(controller_->Release(id));
         return std::vector<Message>{ChunksOf(m, content)[0], CancelOf(m, CancelIOFailed)};
       }},
      {"queued download cancelled here",
       [&](const std::string& id) {
         std::shared_ptr<PreparedFile> f = Prepare(id, content);
         Manifest m = f->Manifest();
         EXPECT_FALSE(controller_->Queue(f));
         EXPECT_FALSE(controller_->Cancel(base::Context::Background(), id, CancelCallerCancelled));
         return std::vector<Message>{ReadyOf(m), CancelOf(m, CancelCallerCancelled)};
       }},
      {"active download cancelled here",
       [&](const std::string& id) {
         std::shared_ptr<PreparedFile> f = Prepare(id, content);
         Manifest m = f->Manifest();
         EXPECT_FALSE(controller_->Queue(f));
         EXPECT_FALSE(Receive(ReadyOf(m)));
         outbox_.WaitFor(KindFinish);
         EXPECT_FALSE(controller_->Cancel(base::Context::Background(), id, CancelCallerCancelled));
         return std::vector<Message>{AckOf(m), ReadyOf(m)};
       }},
      {"download released",
       [&](const std::string& id) {
         std::shared_ptr<PreparedFile> f = Prepare(id, content);
         Manifest m = f->Manifest();
         EXPECT_FALSE(controller_->Queue(f));
         EXPECT_FALSE(controller_->Release(id));
         return std::vector<Message>{ReadyOf(m), CancelOf(m, CancelIOFailed), AckOf(m)};
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outbox_.Clear();
    const std::string id = "late-case-00000000" + std::to_string(n++);
    for (const Message& late : c.run(id)) {
      SCOPED_TRACE(late.Kind);
      EXPECT_FALSE(Receive(late));
    }
  }
}

// The next unlink waits until the test lets it go: a release is held while
// the store still deletes the record's files.
class HeldUnlink : public platform::FileSystem {
 public:
  void Arm() { armed_ = true; }
  base::Error UnlinkAt(int dirFd, std::string_view name) override {
    if (armed_.exchange(false)) {
      entered.set_value();
      proceed.get_future().wait();
    }
    return platform::FileSystem::UnlinkAt(dirFd, name);
  }
  std::promise<void> entered;
  std::promise<void> proceed;

 private:
  std::atomic<bool> armed_ = false;
};

TEST(ControllerRelease, ChunkArrivingWhileAnUploadIsReleasedIsDropped) {
  platform::ScratchDir scratch;
  HeldUnlink files;
  std::shared_ptr<Controller> controller = NewController(
      ASSERT_VALUE(NewReceiveStore(scratch / ".qs-bulk-receive", MaxTransferSize, 8, files)));
  ASSERT_FALSE(
      controller->BindSender([](const base::Context&, const Message&) { return base::Error(); }));
  base::Bytes content = RandomBytes(2 * MaxChunkSize);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  ASSERT_FALSE(controller->ExpectIncoming(m));
  ASSERT_FALSE(controller->ReceiveBulk(base::Context::Background(), OpenOf(m)));
  ASSERT_FALSE(controller->ReceiveBulk(base::Context::Background(), ChunksOf(m, content)[0]));

  files.Arm();
  std::thread releasing([&] { EXPECT_FALSE(controller->Release(kUp)); });
  files.entered.get_future().wait();
  // The peer's next chunk reaches the reader while the release is under way.
  std::future<base::Error> late = std::async(std::launch::async, [&] {
    return controller->ReceiveBulk(base::Context::Background(), ChunksOf(m, content)[1]);
  });
  // Judged late at once, without waiting for the store to finish the release
  // (the bound only matters when that is broken).
  const bool answered = late.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  files.proceed.set_value();
  releasing.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(late.get());
}

TEST_F(ControllerTest, RecentlyEndedTransfersAreBounded) {
  Bind();
  Manifest first = ManifestFor("bounded-000000000", DirectionUpload, {});
  ASSERT_FALSE(controller_->ExpectIncoming(first));
  ASSERT_FALSE(controller_->Release(first.TransferID));
  ASSERT_FALSE(Receive(CancelOf(first, CancelIOFailed)));  // remembered
  for (std::size_t i = 1; i <= kRecentlyEndedTransfers; ++i) {
    Manifest m = ManifestFor("bounded-" + std::to_string(100000000 + i), DirectionUpload, {});
    ASSERT_FALSE(controller_->ExpectIncoming(m));
    ASSERT_FALSE(controller_->Release(m.TransferID));
  }
  // The oldest has been forgotten: as good as never seen.
  EXPECT_ERROR(Receive(CancelOf(first, CancelIOFailed)), ErrReceiveAuthority);
}

TEST_F(ControllerTest, ReusedIdIsLiveAgainAfterItEnded) {
  Bind();
  base::Bytes content = RandomBytes(10);
  Manifest m = ManifestFor(kUp, DirectionUpload, content);
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  ASSERT_FALSE(controller_->Release(kUp));
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  // Its messages reach the store again, breaches included.
  EXPECT_ERROR(Receive(ChunkOf(m, 0, content)), ErrChunkSequence);
  ASSERT_FALSE(Upload(m, content));
  EXPECT_EQ(controller_->Wait(base::Context::Background(), kUp).progress.State, StateVerified);
}

TEST_F(ControllerTest, OtherDirectionOfAnEndedIdStaysFatal) {
  Bind();
  Manifest m = ManifestFor(kUp, DirectionUpload, {});
  ASSERT_FALSE(controller_->ExpectIncoming(m));
  ASSERT_FALSE(controller_->Release(kUp));
  Manifest other = m;
  other.Direction = DirectionDownload;
  EXPECT_ERROR(Receive(CancelOf(other, CancelIOFailed)), ErrReceiveAuthority);
}

}  // namespace
}  // namespace cspbulk
