#include "companion/cspbulk/file_sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "companion/cspbulk/messages_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/recording_file_system.h"

namespace cspbulk {
namespace {

using namespace cspbulk::testing;
namespace fs = std::filesystem;

const std::string kID = "download-00000001";

void WriteFile(const std::string& path, base::ByteView data, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Collects what a stream sends, with the contexts' state at each send.
struct Sent {
  std::vector<Message> messages;
  std::vector<bool> contextDone;
  std::function<base::Error(const Message&)> hook;  // runs before recording

  SendFunc Func() {
    return [this](const base::Context& ctx, const Message& m) -> base::Error {
      if (hook)
        if (base::Error err = hook(m)) return err;
      messages.push_back(m);
      contextDone.push_back(ctx.Done());
      return {};
    };
  }
  std::vector<Kind> Kinds() const {
    std::vector<Kind> out;
    for (const Message& m : messages) out.push_back(m.Kind);
    return out;
  }
  base::Bytes Data() const {
    base::Bytes out;
    for (const Message& m : messages)
      if (m.Kind == KindChunk) out.insert(out.end(), m.Data.begin(), m.Data.end());
    return out;
  }
};

class FileSenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<PreparedFile> Prepare(base::ByteView content) {
    WriteFile(path_, content);
    return ASSERT_VALUE(PrepareFile(path_, kID, DirectionDownload, MaxTransferSize, files_));
  }
  platform::ScratchDir scratch_;
  std::string path_ = scratch_ / "source.bin";
  testkit::RecordingFileSystem files_;
};

TEST_F(FileSenderTest, ChunkingAtTheChunkSize) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;  // offset, length
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {MaxChunkSize, {{0, MaxChunkSize}}},
      {MaxChunkSize + 1, {{0, MaxChunkSize}, {MaxChunkSize, 1}}},
      {2 * MaxChunkSize + 5,
       {{0, MaxChunkSize}, {MaxChunkSize, MaxChunkSize}, {2 * MaxChunkSize, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    base::Bytes content = RandomBytes(c.size);
    std::shared_ptr<PreparedFile> file = Prepare(content);
    Manifest m = file->Manifest();
    EXPECT_EQ(m, ManifestFor(kID, DirectionDownload, content));
    Sent sent;
    std::vector<Progress> reports;
    ASSERT_FALSE(file->Stream(base::Context::Background(), sent.Func(),
                              [&](const Progress& p) { reports.push_back(p); }));
    ASSERT_EQ(sent.messages.size(), c.chunks.size() + 2);
    EXPECT_EQ(sent.messages.front(), OpenOf(m));
    EXPECT_EQ(sent.messages.back(), FinishOf(m));
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const Message& chunk = sent.messages[i + 1];
      EXPECT_EQ(chunk.Kind, KindChunk);
      EXPECT_EQ(chunk.Offset, c.chunks[i].first);
      EXPECT_EQ(chunk.Data.size(), c.chunks[i].second);
      EXPECT_FALSE(Validate(chunk));
    }
    EXPECT_EQ(sent.Data(), content);
    ASSERT_EQ(reports.size(), c.chunks.size() + 1);
    EXPECT_EQ(reports.front(), ProgressOf(m, StateActive, 0));
    EXPECT_EQ(reports.back(), ProgressOf(m, StateActive, c.size));
    // Used up: the handle is closed.
    EXPECT_ERROR(file->Stream(base::Context::Background(), sent.Func()),
                 ErrPreparedSourceUnavailable);
  }
}

TEST_F(FileSenderTest, SourceThatChangesAfterPreparationIsCancelledNotFinished) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::size_t wantData;  // bytes sent as chunks
  };
  const std::size_t size = MaxChunkSize + 100;
  const std::vector<Case> cases = {
      {"same size, other content", [&](const std::string& p) { WriteFile(p, RandomBytes(size)); },
       size},
      {"shrunk", [&](const std::string& p) { fs::resize_file(p, MaxChunkSize + 10); },
       MaxChunkSize + 10},
      {"shrunk to nothing", [&](const std::string& p) { fs::resize_file(p, 0); }, 0},
      // Only the promised bytes go out; the extra ones are never sent.
      {"grown", [&](const std::string& p) { WriteFile(p, RandomBytes(MaxChunkSize), true); }, size},
      {"grown by one byte", [&](const std::string& p) { WriteFile(p, RandomBytes(1), true); },
       size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<PreparedFile> file = Prepare(RandomBytes(size));
    const Manifest m = file->Manifest();
    c.change(path_);
    Sent sent;
    EXPECT_ERROR(file->Stream(base::Context::Background(), sent.Func()), ErrSourceChanged);
    ASSERT_GE(sent.messages.size(), 2u);
    EXPECT_EQ(sent.messages.back(), CancelOf(m, CancelSourceChanged));
    for (const Message& msg : sent.messages) {
      EXPECT_NE(msg.Kind, KindFinish);
      if (msg.Kind == KindChunk) {
        EXPECT_LE(msg.Offset + msg.Data.size(), m.TotalSize);
      }
    }
    EXPECT_EQ(sent.Data().size(), c.wantData);
  }
}

TEST_F(FileSenderTest, EndedContextSendsCallerCancelledUnderItsOwnLimit) {
  std::shared_ptr<PreparedFile> file = Prepare(RandomBytes(3 * MaxChunkSize));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Sent sent;
  sent.hook = [&, cancel = cancel](const Message& m) {
    if (m.Kind == KindChunk) cancel();  // ends between the first and second chunk
    return base::Error();
  };
  EXPECT_ERROR(file->Stream(ctx, sent.Func()), base::ErrCanceled);
  EXPECT_EQ(sent.Kinds(), (std::vector<Kind>{KindOpen, KindChunk, KindCancel}));
  EXPECT_EQ(sent.messages.back().CancelCode, CancelCallerCancelled);
  EXPECT_FALSE(sent.contextDone.back());  // the cancel went out on a live context
  EXPECT_ERROR(file->Stream(ctx, sent.Func()), ErrPreparedSourceUnavailable);
}

TEST_F(FileSenderTest, SendFailuresEndTheStreamWithoutACancel) {
  for (Kind failing : {KindOpen, KindChunk, KindFinish}) {
    SCOPED_TRACE(failing);
    std::shared_ptr<PreparedFile> file = Prepare(RandomBytes(10));
    const base::Error refused = base::Error::New("channel gone");
    Sent sent;
    sent.hook = [&](const Message& m) { return m.Kind == failing ? refused : base::Error(); };
    EXPECT_TRUE(file->Stream(base::Context::Background(), sent.Func()).SameAs(refused));
    for (const Message& m : sent.messages) EXPECT_NE(m.Kind, KindCancel);
    if (failing == KindOpen) {
      EXPECT_TRUE(sent.messages.empty());
    }
    EXPECT_ERROR(file->Stream(base::Context::Background(), sent.Func()),
                 ErrPreparedSourceUnavailable);
  }
}

TEST_F(FileSenderTest, ReadFailureSendsIOFailed) {
  std::shared_ptr<PreparedFile> file = Prepare(RandomBytes(10));
  files_.FailNext("read", EIO);
  Sent sent;
  EXPECT_ERROR(file->Stream(base::Context::Background(), sent.Func()), ErrSourceRead);
  EXPECT_EQ(sent.Kinds(), (std::vector<Kind>{KindOpen, KindCancel}));
  EXPECT_EQ(sent.messages.back().CancelCode, CancelIOFailed);
}

TEST_F(FileSenderTest, CloseDuringTheStreamEndsItAtTheNextRead) {
  std::shared_ptr<PreparedFile> file = Prepare(RandomBytes(2 * MaxChunkSize));
  Sent sent;
  sent.hook = [&](const Message& m) {
    if (m.Kind == KindChunk) {
      EXPECT_FALSE(file->Close());
    }
    return base::Error();
  };
  EXPECT_ERROR(file->Stream(base::Context::Background(), sent.Func()), ErrSourceRead);
  EXPECT_EQ(sent.Kinds(), (std::vector<Kind>{KindOpen, KindChunk, KindCancel}));
  EXPECT_EQ(sent.messages.back().CancelCode, CancelIOFailed);
  EXPECT_FALSE(file->Close());  // twice is harmless
  EXPECT_EQ(files_.StepsOf("close").size(), 1u);
}

TEST_F(FileSenderTest, MissingSendFunctionSendsNothingAndClosesNothing) {
  std::shared_ptr<PreparedFile> file = Prepare(RandomBytes(10));
  EXPECT_ERROR(file->Stream(base::Context::Background(), SendFunc()), ErrPreparedSourceUnavailable);
  Sent sent;
  EXPECT_FALSE(file->Stream(base::Context::Background(), sent.Func()));
}

TEST_F(FileSenderTest, PrepareRefusals) {
  WriteFile(path_, RandomBytes(100));
  fs::create_symlink(path_, scratch_ / "link");
  fs::create_directory(scratch_ / "dir");
  struct Case {
    std::string name;
    std::string path;
    std::uint64_t maximum;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"maximum 0", path_, 0, ErrBoundedSource},
      {"maximum above 2^40", path_, MaxTransferSize + 1, ErrBoundedSource},
      {"link", scratch_ / "link", 1000, ErrRegularBoundedSource},
      {"directory", scratch_ / "dir", 1000, ErrRegularBoundedSource},
      {"missing", scratch_ / "missing", 1000, ErrRegularBoundedSource},
      {"above the maximum", path_, 99, ErrRegularBoundedSource},
      {"at the maximum", path_, 100, base::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RESULT_ERROR(PrepareFile(c.path, kID, DirectionDownload, c.maximum), c.want);
  }
  EXPECT_RESULT_ERROR(PrepareFile(path_, "short", DirectionDownload, 1000), ErrSourceManifest);
  EXPECT_RESULT_ERROR(PrepareFile(path_, kID, static_cast<Direction>(3), 1000), ErrSourceManifest);
}

TEST_F(FileSenderTest, PrepareOpenedFileChecksTheHandleAgainstTheExamination) {
  WriteFile(path_, RandomBytes(100));
  WriteFile(scratch_ / "other", RandomBytes(100));
  auto openRead = [](const std::string& p) { return platform::Fd(::open(p.c_str(), O_RDONLY)); };
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  struct stat otherSt{};
  ASSERT_EQ(::lstat((scratch_ / "other").c_str(), &otherSt), 0);

  EXPECT_RESULT_ERROR(prepareOpenedFile(openRead(path_), std::nullopt, kID, DirectionUpload, 1000),
                      ErrRegularBoundedSource);
  EXPECT_RESULT_ERROR(prepareOpenedFile(platform::Fd(), st, kID, DirectionUpload, 1000),
                      ErrRegularBoundedSource);
  EXPECT_RESULT_ERROR(
      prepareOpenedFile(openRead(scratch_ / "other"), st, kID, DirectionUpload, 1000),
      ErrSourceIdentityChanged);
  struct stat larger = st;
  larger.st_size = 101;
  EXPECT_RESULT_ERROR(prepareOpenedFile(openRead(path_), larger, kID, DirectionUpload, 1000),
                      ErrSourceDigest);
  struct stat smaller = st;
  smaller.st_size = 99;
  EXPECT_RESULT_ERROR(prepareOpenedFile(openRead(path_), smaller, kID, DirectionUpload, 1000),
                      ErrSourceDigest);
  struct stat dir = st;
  dir.st_mode = S_IFDIR | 0700;
  EXPECT_RESULT_ERROR(prepareOpenedFile(openRead(path_), dir, kID, DirectionUpload, 1000),
                      ErrRegularBoundedSource);
  EXPECT_TRUE(prepareOpenedFile(openRead(path_), st, kID, DirectionUpload, 1000));
}

}  // namespace
}  // namespace cspbulk
