#include "companion/cspbulkapi/service.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/context.h"
#include "base/hash.h"
#include "companion/cspbulk/controller.h"
#include "companion/cspbulk/receive_store.h"
#include "companion/cspbulk/workspace.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/linkapi/interceptor_chain.h"
#include "testkit/error_assert.h"
#include "testkit/recording_file_system.h"

namespace cspbulkapi {
namespace {

using cspbulk::Message;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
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

// The process's open descriptors.
std::size_t OpenDescriptors() { return Names("/proc/self/fd").size(); }

std::string Hex(std::string_view content) {
  return base::ToHex(base::crypto::Sha256(base::AsBytes(content)));
}

Message Of(cspbulk::Kind kind, std::string id, cspbulk::Direction direction) {
  Message m;
  m.Kind = kind;
  m.TransferID = std::move(id);
  m.Direction = direction;
  return m;
}

// The agent's side of the channel as the controller sees it: every message
// the controller sends is kept, and the test plays the peer's messages in.
class Peer {
 public:
  cspbulk::SendFunc Sender() {
    return [this](const base::Context&, const Message& m) {
      std::lock_guard lock(mu_);
      sent_.push_back(m);
      if (onSend_) onSend_(m);
      cv_.notify_all();
      return base::Error();
    };
  }
  // Runs `hook` on the sending thread for every message sent from now on.
  void OnSend(std::function<void(const Message&)> hook) {
    std::lock_guard lock(mu_);
    onSend_ = std::move(hook);
  }
  std::vector<Message> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until a message of `kind` for `id` has been sent.
  std::vector<Message> WaitFor(cspbulk::Kind kind, const std::string& id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const Message& m : sent_)
        if (m.Kind == kind && m.TransferID == id) return true;
      return false;
    });
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> sent_;
  std::function<void(const Message&)> onSend_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_ / "ws";
    auto ws = cspbulk::NewWorkspace(root_, cspbulk::MaxTransferSize, {.files = &files_});
    ASSERT_TRUE(ws) << ws.error();
    workspace_ = *ws;
    auto store =
        cspbulk::NewReceiveStore(root_ + "/.qs-bulk-receive", cspbulk::MaxTransferSize, 8, files_);
    ASSERT_TRUE(store) << store.error();
    receiveRoot_ = root_ + "/.qs-bulk-receive";
    controller_ = cspbulk::NewController(*store);
    ASSERT_FALSE(controller_->BindSender(peer_.Sender()));
    auto service = New(controller_, workspace_);
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
  }
  void TearDown() override {
    if (controller_) (void)controller_->Close();
  }

  linkapi::InterceptResult Intercept(std::string_view operation, std::string_view arguments,
                                     std::string_view requestID = "request-1") {
    linkapi::Call call;
    call.RequestID = std::string(requestID);
    call.Operation = std::string(operation);
    call.Arguments = std::string(arguments);
    return service_->Intercept(base::Context::Background(), call, {}, {});
  }
  // A claimed call's result.
  linkapi::Result Call(std::string_view operation, std::string_view arguments,
                       std::string_view requestID = "request-1") {
    linkapi::InterceptResult r = Intercept(operation, arguments, requestID);
    EXPECT_TRUE(r.Claimed) << operation;
    EXPECT_EQ(r.Result.RequestID, requestID);
    return r.Result;
  }

  static std::string UploadArguments(std::string_view path, std::string_view ref,
                                     std::string_view content) {
    return R"({"path":")" + std::string(path) + R"(","transfer_ref":")" + std::string(ref) +
           R"(","size":)" + std::to_string(content.size()) + R"(,"sha256":")" + Hex(content) +
           R"("})";
  }

  // The agent's side sends a whole file of an announced upload.
  base::Error SendFile(const std::string& id, std::string_view content) {
    const base::Bytes digest = base::ToBytes(base::crypto::Sha256(base::AsBytes(content)));
    const auto ctx = base::Context::Background();
    Message open = Of(cspbulk::KindOpen, id, cspbulk::DirectionUpload);
    open.TotalSize = content.size();
    open.SHA256 = digest;
    if (base::Error err = controller_->ReceiveBulk(ctx, open)) return err;
    for (std::size_t at = 0; at < content.size(); at += cspbulk::MaxChunkSize) {
      std::string_view piece = content.substr(at, cspbulk::MaxChunkSize);
      Message chunk = Of(cspbulk::KindChunk, id, cspbulk::DirectionUpload);
      chunk.Offset = at;
      chunk.Data = base::ToBytes(piece);
      if (base::Error err = controller_->ReceiveBulk(ctx, chunk)) return err;
    }
    Message finish = open;
    finish.Kind = cspbulk::KindFinish;
    return controller_->ReceiveBulk(ctx, finish);
  }

  static void ExpectFailed(const linkapi::Result& r, std::string_view code,
                           std::string_view message) {
    EXPECT_EQ(r.State, "failed");
    EXPECT_TRUE(r.Result.empty());
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Code, code);
    EXPECT_EQ(r.Error->Message, message);
    EXPECT_FALSE(r.Error->Retryable);
    EXPECT_EQ(r.Error->Effect, "not_executed");
    EXPECT_TRUE(r.Error->Details.empty());
  }

  platform::ScratchDir scratch_;
  testkit::RecordingFileSystem files_;
  std::string root_;
  std::string receiveRoot_;
  Peer peer_;
  std::shared_ptr<cspbulk::Workspace> workspace_;
  std::shared_ptr<cspbulk::Controller> controller_;
  std::shared_ptr<Service> service_;
};

constexpr std::string_view kRef = "upload-0000000001";
constexpr std::string_view kDownloadRef = "download-000000001";

TEST_F(ServiceTest, ClaimsExactlyTheFourOperations) {
  for (std::string_view op :
       {"companion_transfer_Upload", "companion_transfer_upload ", "companion_transfer",
        "companion.transfer", "other_operation", "COMPANION_TRANSFER_STATUS", ""}) {
    linkapi::InterceptResult r = Intercept(op, "{}");
    EXPECT_FALSE(r.Claimed) << op;
    EXPECT_TRUE(r.Result.State.empty()) << op;
  }
  // Claimed also when the arguments are unusable.
  ExpectFailed(Call(kOperationUpload, "[]"), "ARGUMENTS_INVALID",
               "bounded upload arguments required");
  ExpectFailed(Call(kOperationDownload, "not json"), "ARGUMENTS_INVALID",
               "bounded download arguments required");
  ExpectFailed(Call(kOperationStatus, ""), "ARGUMENTS_INVALID", "transfer_ref is required");
  ExpectFailed(Call(kOperationCancel, "{}"), "ARGUMENTS_INVALID", "transfer_ref is required");
}

TEST_F(ServiceTest, UploadArgumentRefusals) {
  const std::string digest = Hex("x");
  struct Case {
    std::string arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":1,"sha256":")" + digest.substr(1) +
           R"("})",
       "valid SHA-256 manifest required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":1,"sha256":")" + digest + R"(0"})",
       "valid SHA-256 manifest required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":1,"sha256":"g)" + digest.substr(1) +
           R"("})",
       "valid SHA-256 manifest required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":1})",
       "valid SHA-256 manifest required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":1099511627777,"sha256":")" +
           digest + R"("})",
       "bounded transfer manifest required"},
      {R"({"path":"a","transfer_ref":"upload/000000001","size":1,"sha256":")" + digest + R"("})",
       "bounded transfer manifest required"},
      {R"({"path":"a","transfer_ref":"short","size":1,"sha256":")" + digest + R"("})",
       "bounded transfer manifest required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":-1,"sha256":")" + digest + R"("})",
       "bounded upload arguments required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":1.5,"sha256":")" + digest + R"("})",
       "bounded upload arguments required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":1e0,"sha256":")" + digest + R"("})",
       "bounded upload arguments required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":"1","sha256":")" + digest + R"("})",
       "bounded upload arguments required"},
      {R"({"path":7,"transfer_ref":"upload-0000000001","size":1,"sha256":")" + digest + R"("})",
       "bounded upload arguments required"},
      {R"({"path":"a","transfer_ref":"upload-0000000001","size":18446744073709551616})",
       "bounded upload arguments required"},
  };
  for (const Case& c : cases)
    ExpectFailed(Call(kOperationUpload, c.arguments), "ARGUMENTS_INVALID", c.message);
}

// Names match without regard to case and the later of two wins; the digest may
// be written in upper case; a size of exactly 2^40 passes the manifest check.
TEST_F(ServiceTest, UploadArgumentsAreReadLeniently) {
  const std::string digest = Hex("content");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  linkapi::Result r =
      Call(kOperationUpload, R"({"PATH":"first","Path":"out<1>.txt",)"
                             R"("Transfer_Ref":"upload-0000000001","SIZE":7,)"
                             R"("sha256":")" +
                                 upper + R"(","local_path":"/agent/side","extra":[1]})");
  ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Result, R"({"direction":"upload","path":"out\u003c1\u003e.txt","sha256":")" + digest +
                          R"(","size":7,"state":"ready","transfer_ref":"upload-0000000001"})");

  const linkapi::Result big =
      Call(kOperationUpload, R"({"path":"big","transfer_ref":"upload-0000000002",)"
                             R"("size":1099511627776,"sha256":")" +
                                 digest + R"("})");
  EXPECT_EQ(big.State, "completed") << (big.Error ? big.Error->Message : "");
}

TEST_F(ServiceTest, UploadIntoTheWorkspaceEndToEnd) {
  const std::string content(2 * cspbulk::MaxChunkSize + 5, 'u');
  linkapi::Result r = Call(kOperationUpload, UploadArguments("in/file.bin", kRef, content));
  ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
  ASSERT_FALSE(SendFile(std::string(kRef), content));

  std::vector<Message> sent = peer_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, cspbulk::KindAck);
  EXPECT_EQ(ReadAll(root_ + "/in/file.bin"), content);
  EXPECT_TRUE(Names(receiveRoot_).empty());  // moved, not copied; the store forgot it
  // The new parent "in" was staged with the file in it and moved into place.
  bool linked = false;
  bool placed = false;
  for (const std::string& step : files_.Steps()) {
    EXPECT_FALSE(step.starts_with("tmpfile ")) << step;  // no copy
    linked = linked || (step.starts_with("link " + receiveRoot_ + "/" + Hex(kRef) + ".complete ") &&
                        step.ends_with(".tmp/file.bin"));
    placed = placed || (step.starts_with("rename " + receiveRoot_ + "/.qs-upload-") &&
                        step.ends_with(" " + root_ + "/in"));
  }
  EXPECT_TRUE(linked);
  EXPECT_TRUE(placed);
}

// Every flush that makes the published file survive a power loss happens
// before the acknowledgement goes out: the file, its receive directory, the
// staged new parents (innermost first) and the directory they were moved
// into.
TEST_F(ServiceTest, UploadIsDurableBeforeItIsAcknowledged) {
  std::vector<std::string> stepsAtAck;
  peer_.OnSend([&](const Message& m) {
    if (m.Kind == cspbulk::KindAck) stepsAtAck = files_.Steps();
  });
  ASSERT_EQ(Call(kOperationUpload, UploadArguments("new/dir/f.bin", kRef, "durable")).State,
            "completed");
  files_.ClearSteps();
  ASSERT_FALSE(SendFile(std::string(kRef), "durable"));

  std::vector<std::string> durable;
  for (const std::string& step : stepsAtAck)
    if (step.starts_with("sync ") || step.starts_with("rename ") || step.starts_with("link ")) {
      std::string shown = step.substr(0, step.find(' ')) + " " + step.substr(step.rfind(' ') + 1);
      // The staged directory's name is random.
      if (std::size_t at = shown.find(".qs-upload-"); at != std::string::npos)
        shown.replace(at, shown.find(".tmp", at) + 4 - at, "<staged>");
      durable.push_back(shown);
    }
  const std::string stem = Hex(kRef);
  EXPECT_EQ(durable, (std::vector<std::string>{
                         "sync " + receiveRoot_ + "/" + stem + ".partial",
                         "rename " + receiveRoot_ + "/" + stem + ".complete",
                         "sync " + receiveRoot_,
                         "link " + receiveRoot_ + "/<staged>/dir/f.bin",
                         "sync " + receiveRoot_ + "/<staged>/dir",
                         "sync " + receiveRoot_ + "/<staged>",
                         "rename " + root_ + "/new",
                         "sync " + root_,
                     }));
}

TEST_F(ServiceTest, UploadToAHostPathLeavesNoTemporaryFile) {
  const std::string host = scratch_ / "host";
  ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
  linkapi::Result r = Call(kOperationUpload, UploadArguments(host + "/f.txt", kRef, "hello"));
  ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
  ASSERT_FALSE(SendFile(std::string(kRef), "hello"));
  EXPECT_EQ(peer_.Sent().back().Kind, cspbulk::KindAck);
  EXPECT_EQ(Names(host), (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(ReadAll(host + "/f.txt"), "hello");
}

// A destination that appears after the call was answered is left alone; the
// agent's side is told the upload failed instead of getting an
// acknowledgement.
TEST_F(ServiceTest, UploadWhoseDestinationAppearedIsCancelled) {
  ASSERT_EQ(Call(kOperationUpload, UploadArguments("taken.txt", kRef, "new")).State, "completed");
  WriteFile(root_ + "/taken.txt", "someone else's");
  ASSERT_FALSE(SendFile(std::string(kRef), "new"));
  std::vector<Message> sent = peer_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, cspbulk::KindCancel);
  EXPECT_EQ(sent[0].CancelCode, "io_failed");
  EXPECT_EQ(ReadAll(root_ + "/taken.txt"), "someone else's");
}

TEST_F(ServiceTest, UploadRefusals) {
  ASSERT_EQ(::mkdir((root_ + "/dir").c_str(), 0700), 0);
  ExpectFailed(Call(kOperationUpload, UploadArguments(".qs-bulk-receive/x", kRef, "x")),
               "TRANSFER_DESTINATION_REJECTED", "private bulk receive path rejected");
  ExpectFailed(Call(kOperationUpload, UploadArguments("dir", kRef, "x")),
               "TRANSFER_DESTINATION_REJECTED", "bulk upload destination already exists");
  ASSERT_EQ(Call(kOperationUpload, UploadArguments("a", kRef, "x")).State, "completed");
  ExpectFailed(Call(kOperationUpload, UploadArguments("b", kRef, "x")),
               "TRANSFER_DESTINATION_REJECTED", "bulk upload already authorized");

  // The store takes 8 uploads at once; the ninth is refused by the
  // controller and its authorisation dropped again.
  for (int i = 2; i <= 8; ++i) {
    const std::string ref = "upload-000000000" + std::to_string(i);
    ASSERT_EQ(Call(kOperationUpload, UploadArguments("f" + std::to_string(i), ref, "x")).State,
              "completed");
  }
  const std::string ninth = "upload-0000000009";
  ExpectFailed(Call(kOperationUpload, UploadArguments("f9", ninth, "x")), "TRANSFER_UNAVAILABLE",
               "bulk receive capacity reached");
  const cspbulk::Manifest m{.TransferID = ninth,
                            .Direction = cspbulk::DirectionUpload,
                            .TotalSize = 1,
                            .SHA256 = base::crypto::Sha256(base::AsBytes(std::string("x")))};
  EXPECT_FALSE(workspace_->AuthorizeUpload("f9", m));
}

TEST_F(ServiceTest, DownloadIsQueuedUntilTheReceiverIsReady) {
  const std::string content(cspbulk::MaxChunkSize + 1, 'd');
  WriteFile(root_ + "/src.bin", content);
  const std::string args =
      R"({"Path":"./src.bin","transfer_ref":")" + std::string(kDownloadRef) + R"("})";
  linkapi::Result r = Call(kOperationDownload, args);
  ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
  EXPECT_EQ(r.Result, R"({"direction":"download","path":"./src.bin","sha256":")" + Hex(content) +
                          R"(","size":49153,"state":"awaiting_receiver","transfer_ref":")" +
                          std::string(kDownloadRef) + R"("})");
  EXPECT_TRUE(peer_.Sent().empty());  // nothing goes out before the ready message

  linkapi::Call call;
  call.RequestID = "request-1";
  call.Operation = std::string(kOperationDownload);
  auto delivery = service_->PrepareResponseDelivery(base::Context::Background(), call, "");
  ASSERT_TRUE(delivery && *delivery);
  EXPECT_FALSE((*delivery)->Commit());
  (*delivery)->Abort();  // after Commit: nothing

  linkapi::Result status =
      Call(kOperationStatus, R"({"transfer_ref":")" + std::string(kDownloadRef) + R"("})");
  EXPECT_EQ(status.Result, R"({"bytes":0,"direction":"download","sha256":")" + Hex(content) +
                               R"(","size":49153,"state":"prepared","transfer_ref":")" +
                               std::string(kDownloadRef) + R"("})");

  Message ready = Of(cspbulk::KindReady, std::string(kDownloadRef), cspbulk::DirectionDownload);
  ready.TotalSize = content.size();
  ready.SHA256 = base::ToBytes(base::crypto::Sha256(base::AsBytes(content)));
  ASSERT_FALSE(controller_->ReceiveBulk(base::Context::Background(), ready));
  std::vector<Message> sent = peer_.WaitFor(cspbulk::KindFinish, std::string(kDownloadRef));
  std::string received;
  for (const Message& m : sent)
    if (m.Kind == cspbulk::KindChunk) received += base::AsString(m.Data);
  EXPECT_EQ(received, content);
}

TEST_F(ServiceTest, DownloadWhoseResponseIsNotDeliveredIsReleased) {
  WriteFile(root_ + "/src.bin", "abc");
  const std::string args =
      R"({"path":"src.bin","transfer_ref":")" + std::string(kDownloadRef) + R"("})";
  ASSERT_EQ(Call(kOperationDownload, args).State, "completed");
  linkapi::Call call;
  call.RequestID = "request-1";
  call.Operation = std::string(kOperationDownload);
  auto delivery = service_->PrepareResponseDelivery(base::Context::Background(), call, "");
  ASSERT_TRUE(delivery && *delivery);
  // Only once per answered download, and only for downloads.
  auto again = service_->PrepareResponseDelivery(base::Context::Background(), call, "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  call.Operation = std::string(kOperationStatus);
  EXPECT_FALSE(*service_->PrepareResponseDelivery(base::Context::Background(), call, ""));

  (*delivery)->Abort();
  EXPECT_FALSE((*delivery)->Commit());
  ExpectFailed(Call(kOperationStatus, R"({"transfer_ref":")" + std::string(kDownloadRef) + R"("})"),
               "TRANSFER_NOT_FOUND", "transfer is not available");
}

TEST_F(ServiceTest, SecondDownloadUnderAPendingRequest) {
  WriteFile(root_ + "/src.bin", "abc");
  const std::string first = "download-000000001";
  const std::string second = "download-000000002";
  ASSERT_EQ(
      Call(kOperationDownload, R"({"path":"src.bin","transfer_ref":")" + first + R"("})").State,
      "completed");
  ExpectFailed(Call(kOperationDownload, R"({"path":"src.bin","transfer_ref":")" + second + R"("})"),
               "TRANSFER_UNAVAILABLE", "download delivery already pending");
  ExpectFailed(Call(kOperationStatus, R"({"transfer_ref":")" + second + R"("})"),
               "TRANSFER_NOT_FOUND", "transfer is not available");
  EXPECT_EQ(Call(kOperationStatus, R"({"transfer_ref":")" + first + R"("})").State, "completed");
  // The same reference under another request: the controller refuses it.
  ExpectFailed(Call(kOperationDownload, R"({"path":"src.bin","transfer_ref":")" + first + R"("})",
                    "request-2"),
               "TRANSFER_UNAVAILABLE", "bulk queued source rejected");
  ExpectFailed(Call(kOperationDownload, R"({"path":"missing","transfer_ref":")" + first + R"("})",
                    "request-3"),
               "TRANSFER_SOURCE_REJECTED", "regular workspace file required");
}

TEST_F(ServiceTest, StatusAndCancel) {
  const std::string fifteen(15, 'r');
  const std::string sixteen(16, 'r');
  for (std::string_view op : {kOperationStatus, kOperationCancel}) {
    ExpectFailed(Call(op, R"({"transfer_ref":")" + fifteen + R"("})"), "ARGUMENTS_INVALID",
                 "transfer_ref is required");
    ExpectFailed(Call(op, R"({"transfer_ref":")" + sixteen + R"("})"), "TRANSFER_NOT_FOUND",
                 "transfer is not available");
  }

  // Cancel of an id the controller does not know still drops its upload
  // authorisation in the workspace.
  const cspbulk::Manifest m{.TransferID = std::string(kRef),
                            .Direction = cspbulk::DirectionUpload,
                            .TotalSize = 1,
                            .SHA256 = base::crypto::Sha256(base::AsBytes(std::string("x")))};
  ASSERT_FALSE(workspace_->AuthorizeUpload("held", m));
  ExpectFailed(Call(kOperationCancel, R"({"transfer_ref":")" + std::string(kRef) + R"("})"),
               "TRANSFER_NOT_FOUND", "transfer is not available");
  EXPECT_FALSE(workspace_->AuthorizeUpload("held", m));
  workspace_->CancelUpload(m.TransferID);

  ASSERT_EQ(Call(kOperationUpload, UploadArguments("u", kRef, "x")).State, "completed");
  const std::string ref = R"({"TRANSFER_REF":")" + std::string(kRef) + R"("})";
  linkapi::Result prepared = Call(kOperationStatus, ref);
  EXPECT_EQ(prepared.Result, R"({"bytes":0,"direction":"upload","sha256":")" + Hex("x") +
                                 R"(","size":1,"state":"prepared","transfer_ref":")" +
                                 std::string(kRef) + R"("})");
  linkapi::Result cancelled = Call(kOperationCancel, ref);
  EXPECT_EQ(cancelled.Result,
            R"({"state":"cancelled","transfer_ref":")" + std::string(kRef) + R"("})");
  EXPECT_EQ(peer_.Sent().back().CancelCode, "caller_cancelled");
  linkapi::Result after = Call(kOperationStatus, ref);
  EXPECT_EQ(after.Result, R"({"bytes":0,"direction":"upload","error_code":"caller_cancelled",)"
                          R"("sha256":")" +
                              Hex("x") + R"(","size":1,"state":"cancelled","transfer_ref":")" +
                              std::string(kRef) + R"("})");
  // The authorisation went with the cancel.
  const cspbulk::Manifest again{.TransferID = std::string(kRef),
                                .Direction = cspbulk::DirectionUpload,
                                .TotalSize = 1,
                                .SHA256 = m.SHA256};
  EXPECT_FALSE(workspace_->AuthorizeUpload("u", again));
}

TEST_F(ServiceTest, ChannelClosedReleasesPendingDownloadsAndClosesTheWorkspace) {
  WriteFile(root_ + "/src.bin", "abc");
  ASSERT_EQ(Call(kOperationDownload,
                 R"({"path":"src.bin","transfer_ref":")" + std::string(kDownloadRef) + R"("})")
                .State,
            "completed");
  service_->ChannelClosed({});
  ExpectFailed(Call(kOperationStatus, R"({"transfer_ref":")" + std::string(kDownloadRef) + R"("})"),
               "TRANSFER_NOT_FOUND", "transfer is not available");
  ExpectFailed(Call(kOperationDownload,
                    R"({"path":"src.bin","transfer_ref":")" + std::string(kDownloadRef) + R"("})"),
               "TRANSFER_SOURCE_REJECTED", "bulk workspace unavailable");
  ExpectFailed(Call(kOperationUpload, UploadArguments("u", kRef, "x")),
               "TRANSFER_DESTINATION_REJECTED", "bulk workspace unavailable");
  linkapi::Call call;
  call.RequestID = "request-1";
  call.Operation = std::string(kOperationDownload);
  EXPECT_FALSE(*service_->PrepareResponseDelivery(base::Context::Background(), call, ""));
}

// A download whose ready never comes holds its source open, so at most
// kMaxQueuedTransfers wait at once; past them a download is refused with the
// controller's message and its file closed. A cancelled one closes its source
// and frees its place. 2,000 calls of each leave the descriptors flat.
TEST_F(ServiceTest, DownloadsThatNeverStartHoldABoundedNumberOfDescriptors) {
  WriteFile(root_ + "/src.bin", "source");
  auto download = [&](int i) {
    const std::string request = "request-" + std::to_string(i);
    char ref[32];
    std::snprintf(ref, sizeof ref, "download-%08d", i);
    linkapi::Call call;
    call.RequestID = request;
    call.Operation = std::string(kOperationDownload);
    call.Arguments = R"({"path":"src.bin","transfer_ref":")" + std::string(ref) + R"("})";
    const auto ctx = base::Context::Background();
    linkapi::Result r = service_->Intercept(ctx, call, {}, {}).Result;
    if (r.State == "completed") {
      auto delivery = service_->PrepareResponseDelivery(ctx, call, "{}");
      EXPECT_TRUE(delivery && *delivery);
      if (delivery && *delivery) {
        EXPECT_FALSE((*delivery)->Commit());  // the agent got it
      }
    }
    return std::pair{r, std::string(ref)};
  };
  const std::size_t before = OpenDescriptors();
  std::vector<std::string> queued;
  std::size_t atBound = 0;
  for (int i = 0; i < 2000; ++i) {
    auto [r, ref] = download(i);
    if (queued.size() < cspbulk::kMaxQueuedTransfers) {
      ASSERT_EQ(r.State, "completed") << i;
      queued.push_back(ref);
      if (queued.size() == cspbulk::kMaxQueuedTransfers) atBound = OpenDescriptors();
    } else {
      ExpectFailed(r, "TRANSFER_UNAVAILABLE", "bulk queued source rejected");
    }
  }
  EXPECT_EQ(OpenDescriptors(), atBound);
  EXPECT_LE(atBound, before + cspbulk::kMaxQueuedTransfers);

  for (const std::string& ref : queued)
    ASSERT_EQ(Call(kOperationCancel, R"({"transfer_ref":")" + ref + R"("})").State, "completed");
  EXPECT_EQ(OpenDescriptors(), before);
  for (int i = 2000; i < 4000; ++i) {
    auto [r, ref] = download(i);
    ASSERT_EQ(r.State, "completed") << i;
    ASSERT_EQ(Call(kOperationCancel, R"({"transfer_ref":")" + ref + R"("})").State, "completed");
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// An upload to a host path that the agent's side cancels drops its
// authorisation and the destination directory it held open: 2,000 of them
// leave the descriptors flat, and a retry under the same reference is
// accepted and publishes the file.
TEST_F(ServiceTest, HostUploadsCancelledByThePeerHoldNoDescriptor) {
  const std::string host = scratch_ / "host";
  ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
  const auto ctx = base::Context::Background();
  auto reference = [](int i) {
    char ref[32];
    std::snprintf(ref, sizeof ref, "upload-%010d", i);
    return std::string(ref);
  };
  const std::size_t before = OpenDescriptors();
  for (int i = 0; i < 2000; ++i) {
    const std::string ref = reference(i);
    linkapi::Result r = Call(kOperationUpload, UploadArguments(host + "/f.bin", ref, "file"));
    ASSERT_EQ(r.State, "completed") << i << ": " << (r.Error ? r.Error->Message : "");
    Message cancel = Of(cspbulk::KindCancel, ref, cspbulk::DirectionUpload);
    cancel.CancelCode = std::string(cspbulk::CancelCallerCancelled);
    ASSERT_FALSE(controller_->ReceiveBulk(ctx, cancel));
  }
  EXPECT_EQ(OpenDescriptors(), before);

  const std::string ref = reference(0);
  EXPECT_NE(Call(kOperationStatus, R"({"transfer_ref":")" + ref + R"("})")
                .Result.find(R"("state":"cancelled")"),
            std::string::npos);
  linkapi::Result retry = Call(kOperationUpload, UploadArguments(host + "/f.bin", ref, "file"));
  ASSERT_EQ(retry.State, "completed") << (retry.Error ? retry.Error->Message : "");
  ASSERT_FALSE(SendFile(ref, "file"));
  EXPECT_EQ(peer_.Sent().back().Kind, cspbulk::KindAck);
  EXPECT_EQ(ReadAll(host + "/f.bin"), "file");
  EXPECT_EQ(Names(host), (std::vector<std::string>{"f.bin"}));
}

// Calls of one channel run at once: each download is queued under its own
// request and kept by its own delivery.
TEST_F(ServiceTest, ConcurrentDownloadsAndStatus) {
  WriteFile(root_ + "/src.bin", "shared source");
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> states(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      const std::string ref = "download-00000000" + std::to_string(i);
      const std::string request = "request-" + std::to_string(i);
      linkapi::Call call;
      call.RequestID = request;
      call.Operation = std::string(kOperationDownload);
      call.Arguments = R"({"path":"src.bin","transfer_ref":")" + ref + R"("})";
      const auto ctx = base::Context::Background();
      linkapi::InterceptResult r = service_->Intercept(ctx, call, {}, {});
      auto delivery = service_->PrepareResponseDelivery(ctx, call, "{}");
      if (r.Result.State != "completed" || !delivery || !*delivery) return;
      (void)(*delivery)->Commit();
      call.Operation = std::string(kOperationStatus);
      call.Arguments = R"({"transfer_ref":")" + ref + R"("})";
      states[static_cast<std::size_t>(i)] = service_->Intercept(ctx, call, {}, {}).Result.Result;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i)
    EXPECT_NE(states[static_cast<std::size_t>(i)].find(R"("state":"prepared")"), std::string::npos)
        << i << ": " << states[static_cast<std::size_t>(i)];
}

// The host puts the service after its own interceptor; the chain then offers
// it every call, the delivery of every response and the channel's close.
TEST_F(ServiceTest, BehindTheHostsInterceptorInTheChain) {
  class HostInterceptor final : public linkapi::OperationInterceptor {
   public:
    linkapi::InterceptResult Intercept(const base::Context&, const linkapi::Call& call,
                                       linkapi::SystemTime, const linkapi::CallDeadline&) override {
      if (call.Operation != "host_operation") return {};
      linkapi::InterceptResult r;
      r.Claimed = true;
      r.Result.State = "completed";
      return r;
    }
  };
  auto chain = linkapi::NewInterceptorChain({std::make_shared<HostInterceptor>(), service_});
  ASSERT_TRUE(chain) << chain.error();
  const auto ctx = base::Context::Background();
  linkapi::Call call;
  call.RequestID = "request-1";
  call.Operation = "host_operation";
  EXPECT_TRUE((*chain)->Intercept(ctx, call, {}, {}).Claimed);

  WriteFile(root_ + "/src.bin", "abc");
  call.Operation = std::string(kOperationDownload);
  call.Arguments = R"({"path":"src.bin","transfer_ref":")" + std::string(kDownloadRef) + R"("})";
  linkapi::InterceptResult download = (*chain)->Intercept(ctx, call, {}, {});
  ASSERT_TRUE(download.Claimed);
  ASSERT_EQ(download.Result.State, "completed");
  auto delivery = (*chain)->PrepareResponseDelivery(ctx, call, "{}");
  ASSERT_TRUE(delivery && *delivery);
  (*delivery)->Abort();
  ExpectFailed(Call(kOperationStatus, R"({"transfer_ref":")" + std::string(kDownloadRef) + R"("})"),
               "TRANSFER_NOT_FOUND", "transfer is not available");

  (*chain)->ChannelClosed({});
  ExpectFailed(Call(kOperationDownload, call.Arguments, "request-2"), "TRANSFER_SOURCE_REJECTED",
               "bulk workspace unavailable");
}

TEST(ServiceNewTest, Configuration) {
  platform::ScratchDir scratch;
  auto ws = cspbulk::NewWorkspace(scratch / "ws", cspbulk::MaxTransferSize);
  ASSERT_TRUE(ws) << ws.error();
  auto store =
      cspbulk::NewReceiveStore(scratch / "ws/.qs-bulk-receive", cspbulk::MaxTransferSize, 8);
  ASSERT_TRUE(store) << store.error();
  auto controller = cspbulk::NewController(*store);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(New(nullptr, *ws)), ErrServiceConfiguration));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(New(controller, nullptr)), ErrServiceConfiguration));
  ASSERT_TRUE(New(controller, *ws));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(New(controller, *ws)), cspbulk::ErrVerifiedReceiverSet));
  (void)controller->Close();
}

}  // namespace
}  // namespace cspbulkapi
