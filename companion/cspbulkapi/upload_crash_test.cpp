// A receiving side killed at every point of an upload, then started again on
// the same directories: nothing of the killed upload is left but, possibly,
// the whole published file, and the retry publishes it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/hash.h"
#include "companion/cspbulk/controller.h"
#include "companion/cspbulk/receive_store.h"
#include "companion/cspbulk/workspace.h"
#include "companion/cspbulkapi/service.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/killed_child.h"

namespace cspbulkapi {
namespace {

namespace fs = std::filesystem;

constexpr char kChildEnv[] = "QS_BULK_UPLOAD_KILL";
constexpr std::string_view kRef = "upload-crash-0000001";

// Every file operation of the stack counts as a point to die at; once armed,
// the calls are counted and the one numbered `killAt` (none for -1) kills the
// process before it runs.
class KillingFileSystem final : public platform::FileSystem {
 public:
  void Arm(long killAt) {
    armed_ = true;
    killAt_ = killAt;
    calls_ = 0;
  }
  long Calls() const { return calls_; }

  base::Result<platform::Fd> OpenDirectoryAt(int dirFd, std::string_view name) override {
    Tick();
    return FileSystem::OpenDirectoryAt(dirFd, name);
  }
  base::Result<platform::Fd> OpenFileAt(int dirFd, std::string_view name, int access,
                                        mode_t mode) override {
    Tick();
    return FileSystem::OpenFileAt(dirFd, name, access, mode);
  }
  base::Error MakeDirectoryAt(int dirFd, std::string_view name, mode_t mode) override {
    Tick();
    return FileSystem::MakeDirectoryAt(dirFd, name, mode);
  }
  base::Error UnlinkAt(int dirFd, std::string_view name) override {
    Tick();
    return FileSystem::UnlinkAt(dirFd, name);
  }
  base::Error RenameAt(int dirFd, std::string_view from, std::string_view to,
                       platform::RenameMode mode) override {
    Tick();
    return FileSystem::RenameAt(dirFd, from, to, mode);
  }
  base::Error LinkAt(int fromDirFd, std::string_view from, int toDirFd,
                     std::string_view to) override {
    Tick();
    return FileSystem::LinkAt(fromDirFd, from, toDirFd, to);
  }
  base::Error RenameBetween(int fromDirFd, std::string_view from, int toDirFd, std::string_view to,
                            platform::RenameMode mode) override {
    Tick();
    return FileSystem::RenameBetween(fromDirFd, from, toDirFd, to, mode);
  }
  base::Error RemoveDirectoryAt(int dirFd, std::string_view name) override {
    Tick();
    return FileSystem::RemoveDirectoryAt(dirFd, name);
  }
  base::Result<platform::Fd> OpenUnnamedFileAt(int dirFd, int access, mode_t mode) override {
    Tick();
    return FileSystem::OpenUnnamedFileAt(dirFd, access, mode);
  }
  base::Error LinkDescriptorAt(int fd, int toDirFd, std::string_view to) override {
    Tick();
    return FileSystem::LinkDescriptorAt(fd, toDirFd, to);
  }
  base::Error Sync(int fd) override {
    Tick();
    return FileSystem::Sync(fd);
  }
  base::Error WriteAll(int fd, base::ByteView data) override {
    Tick();
    return FileSystem::WriteAll(fd, data);
  }
  base::Result<std::size_t> Read(int fd, base::MutableByteView buf) override {
    Tick();
    return FileSystem::Read(fd, buf);
  }
  base::Error Close(platform::Fd& fd) override {
    Tick();
    return FileSystem::Close(fd);
  }
  base::Result<struct stat> StatDescriptor(int fd) override {
    Tick();
    return FileSystem::StatDescriptor(fd);
  }
  base::Result<struct stat> StatEntryAt(int dirFd, std::string_view name) override {
    Tick();
    return FileSystem::StatEntryAt(dirFd, name);
  }

 private:
  // Used by one thread: the upload runs on the caller's.
  void Tick() {
    if (armed_ && calls_++ == killAt_) ::kill(::getpid(), SIGKILL);
  }
  bool armed_ = false;
  long killAt_ = -1;
  long calls_ = 0;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Several chunks, so the receive and the host copy have many points to die at.
std::string Content() {
  std::string content(26 * cspbulk::MaxChunkSize + 11, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  return content;
}

// The bulk stack of one channel, built as the host builds it, on `root`.
class UploadStack {
 public:
  explicit UploadStack(const std::string& root, platform::FileSystem& files) {
    auto ws = cspbulk::NewWorkspace(root, cspbulk::MaxTransferSize, {.files = &files});
    if (!ws) {
      ADD_FAILURE() << ws.error();
      return;
    }
    workspace_ = *ws;
    auto store =
        cspbulk::NewReceiveStore(root + "/.qs-bulk-receive", cspbulk::MaxTransferSize, 8, files);
    if (!store) {
      ADD_FAILURE() << store.error();
      return;
    }
    controller_ = cspbulk::NewController(*store);
    EXPECT_FALSE(controller_->BindSender([this](const base::Context&, const cspbulk::Message& m) {
      sent_.push_back(m.Kind);
      return base::Error();
    }));
    auto service = New(controller_, workspace_);
    if (!service) {
      ADD_FAILURE() << service.error();
      return;
    }
    service_ = *service;
  }
  ~UploadStack() {
    if (service_) service_->ChannelClosed({});
    if (controller_) (void)controller_->Close();
  }
  bool ok() const { return service_ != nullptr; }

  // The upload call for `destination`.
  linkapi::Result Upload(const std::string& destination, std::string_view content) {
    linkapi::Call call;
    call.RequestID = "request-1";
    call.Operation = std::string(kOperationUpload);
    call.Arguments = R"({"path":")" + destination + R"(","transfer_ref":")" + std::string(kRef) +
                     R"(","size":)" + std::to_string(content.size()) + R"(,"sha256":")" +
                     base::ToHex(base::crypto::Sha256(base::AsBytes(content))) + R"("})";
    return service_->Intercept(base::Context::Background(), call, {}, {}).Result;
  }

  // The agent's side sends the announced file: open, chunks, finish.
  base::Error SendFile(std::string_view content) {
    const auto ctx = base::Context::Background();
    cspbulk::Message open;
    open.Kind = cspbulk::KindOpen;
    open.TransferID = std::string(kRef);
    open.Direction = cspbulk::DirectionUpload;
    open.TotalSize = content.size();
    open.SHA256 = base::ToBytes(base::crypto::Sha256(base::AsBytes(content)));
    if (base::Error err = controller_->ReceiveBulk(ctx, open)) return err;
    for (std::size_t at = 0; at < content.size(); at += cspbulk::MaxChunkSize) {
      cspbulk::Message chunk;
      chunk.Kind = cspbulk::KindChunk;
      chunk.TransferID = std::string(kRef);
      chunk.Direction = cspbulk::DirectionUpload;
      chunk.Offset = at;
      chunk.Data = base::ToBytes(content.substr(at, cspbulk::MaxChunkSize));
      if (base::Error err = controller_->ReceiveBulk(ctx, chunk)) return err;
    }
    cspbulk::Message finish = open;
    finish.Kind = cspbulk::KindFinish;
    return controller_->ReceiveBulk(ctx, finish);
  }

  const std::vector<cspbulk::Kind>& Sent() const { return sent_; }

 private:
  std::shared_ptr<cspbulk::Controller> controller_;
  std::shared_ptr<cspbulk::Workspace> workspace_;
  std::shared_ptr<Service> service_;
  std::vector<cspbulk::Kind> sent_;
};

// The whole upload as the killed side runs it, with the stack's file
// operations counted from the call on.
void RunUpload(const std::string& root, const std::string& destination, KillingFileSystem& files,
               long killAt) {
  UploadStack stack(root, files);
  ASSERT_TRUE(stack.ok());
  const std::string content = Content();
  files.Arm(killAt);
  linkapi::Result r = stack.Upload(destination, content);
  ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
  ASSERT_FALSE(stack.SendFile(content));
  ASSERT_EQ(stack.Sent(), std::vector<cspbulk::Kind>{cspbulk::KindAck});
}

// Run by the parent in a child process: "<root>|<destination>|<call to die at>".
TEST(UploadKill, Child) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "run by UploadKill.RestartLeavesNothingAndTheRetryPublishes";
  const std::string s(spec);
  const std::size_t a = s.find('|');
  const std::size_t b = s.find('|', a + 1);
  KillingFileSystem files;
  RunUpload(s.substr(0, a), s.substr(a + 1, b - a - 1), files, std::stol(s.substr(b + 1)));
}

// Kills the receiving side before each file operation of an upload in turn,
// for a workspace destination whose parents do not exist yet, one whose
// parent exists and a host destination, then starts it again on the same directories. Each time: no
// partial, complete or staged file in the receive directory, no temporary
// in the host directory, no new parent unless it holds the published file,
// which is then whole; otherwise the retry of the same upload is accepted and
// publishes the file.
TEST(UploadKill, RestartLeavesNothingAndTheRetryPublishes) {
  platform::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string root = scratch / "ws";
  const std::string receive = root + "/.qs-bulk-receive";
  const std::string host = scratch / "host";
  ASSERT_TRUE(fs::create_directories(host));
  const std::string content = Content();
  struct Destination {
    std::string path;       // as the agent names it
    std::string published;  // where it lands
    std::string made;       // the first parent the upload makes, or empty
  };
  const std::vector<Destination> destinations = {
      {"new/dir/f.bin", root + "/new/dir/f.bin", root + "/new"},
      {"f.bin", root + "/f.bin", ""},
      {host + "/f.bin", host + "/f.bin", ""},
  };
  int kills = 0;
  int retried = 0;
  for (const Destination& d : destinations) {
    SCOPED_TRACE(d.path);
    // How many file operations the upload makes: the points to die at.
    long calls = 0;
    {
      platform::ScratchDir counting;
      KillingFileSystem files;
      const std::string countRoot = counting / "ws";
      const std::string path = d.published.starts_with(host) ? counting / "f.bin" : d.path;
      RunUpload(countRoot, path, files, -1);
      calls = files.Calls();
    }
    for (long at = 0; at < calls; ++at) {
      SCOPED_TRACE("killed at file operation " + std::to_string(at));
      ASSERT_TRUE(testkit::RunTestKilledInChild("UploadKill.Child", kChildEnv,
                                                root + "|" + d.path + "|" + std::to_string(at)));
      ++kills;

      UploadStack restarted(root, platform::SystemFileSystem());
      ASSERT_TRUE(restarted.ok());
      EXPECT_TRUE(Names(receive).empty());
      for (const std::string& name : Names(host))
        EXPECT_FALSE(name.starts_with(".qs-upload-")) << name;
      const bool published = fs::exists(d.published);
      if (!published) {
        if (!d.made.empty()) {
          EXPECT_FALSE(fs::exists(d.made));
        }
        EXPECT_EQ(Names(host), std::vector<std::string>{});
        linkapi::Result r = restarted.Upload(d.path, content);
        ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
        ASSERT_FALSE(restarted.SendFile(content));
        EXPECT_EQ(restarted.Sent(), std::vector<cspbulk::Kind>{cspbulk::KindAck});
        ++retried;
      }
      EXPECT_EQ(ReadAll(d.published), content);
      EXPECT_TRUE(Names(receive).empty());
      // Ready for the next run.
      fs::remove_all(d.made.empty() ? d.published : d.made);
    }
  }
  EXPECT_GE(kills, 200);
  EXPECT_GT(retried, 0);
  EXPECT_LT(retried, kills);  // some runs died after the name existed
}

}  // namespace
}  // namespace cspbulkapi
