// The real endpoint catalog manager and the real bulk transfer composed into
// served channels: the controller client reaches the endpoint catalog
// operations and moves files both ways through the application host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/hash.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplicationruntime/bulk_transfer.h"
#include "companion/cspapplicationruntime/endpoint_catalog_adapter.h"
#include "companion/cspapplicationruntime/serve_fixture_testing.h"
#include "companion/cspbulk/file_sender.h"
#include "companion/cspendpointapi/manager_testing.h"
#include "companion/cspendpointcatalog/vault_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/linkapi/call.h"
#include "testkit/bulk_peer.h"
#include "testkit/fake_endpoint_readiness.h"

namespace cspapplicationruntime::testing {
namespace {

namespace fs = std::filesystem;
using attachsupervisor::testing_util::Filled;
using attachsupervisor::testing_util::kLoginNowMS;

// One call as the controller sends it, with an execution deadline a minute
// after the login's time.
std::string CallPayload(std::string_view id, std::string_view op, std::string_view args,
                        std::string_view idempotency = "") {
  std::string s = std::string(R"({"request_id":")") + std::string(id) + R"(","operation":")" +
                  std::string(op) + R"(","arguments":)" + std::string(args) + ",";
  if (!idempotency.empty()) s += R"("idempotency_key":")" + std::string(idempotency) + R"(",)";
  return s + R"("deadline":{"kind":"execute_by","unix_ms":)" + std::to_string(kLoginNowMS + 60000) +
         "}}";
}

// The answer to a call: its state, error code and result members.
struct Answer {
  std::string state;
  std::string code;
  std::map<std::string, cspapplication::jsonValue> result;
  std::string text(const std::string& m) const {
    return result.contains(m) ? result.at(m).text : "";
  }
  std::uint64_t number(const std::string& m) const {
    return result.contains(m) ? static_cast<std::uint64_t>(result.at(m).number) : 0;
  }
};
Answer AnswerOf(const base::Result<cspapplication::Message>& m) {
  Answer a;
  if (!m) return a.state = "error: " + std::string(m.error().Message()), a;
  auto r = linkapi::ReadResult(base::AsString(m->Payload));
  if (!r) return a.state = "unreadable: " + std::string(base::AsString(m->Payload)), a;
  a.state = r->State;
  if (r->Error) a.code = r->Error->Code;
  if (auto parsed = cspapplication::parseJSON(r->Result)) {
    for (const auto& member : parsed->members) a.result[member.name] = member.value;
  }
  return a;
}

// Login capabilities of both catalogs besides the fixture's own.
void WithCatalogAndTransfer(csploginflow::ConnectedChannelResult& r) {
  r.Authorization.EffectiveCapabilities = {"companion.desktop.capture",
                                           "companion.transfer",
                                           "endpoint.catalog.confirm",
                                           "endpoint.catalog.read",
                                           "exec",
                                           "session.control"};
  r.Authorization.Classifications.clear();
  for (const auto& c : r.Authorization.EffectiveCapabilities)
    r.Authorization.Classifications.push_back({c, "free_execution"});
}

std::string Sha256Hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return base::ToHex(base::crypto::Sha256(base::AsBytes(bytes)));
}

void WriteRandom(const std::string& path, std::size_t size, unsigned seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << bytes;
}

class HostCatalogTest : public ServeFixture {
 public:
  void SetUp() override {
    ServeFixture::SetUp();
    shapeLogin = WithCatalogAndTransfer;
    auto created = cspendpointcatalog::testing_util::CreateVault("/memory/vault", io);
    ASSERT_TRUE(created) << created.error();
    store = *created;
    auto m = cspendpointapi::NewWithClock(store, readiness, [] { return LoginNow(); });
    ASSERT_TRUE(m) << m.error();
    manager = *m;
  }
  void TearDown() override {
    manager.reset();
    (void)store.Close();
  }

  cspendpointcatalog::AttachmentID Attachment() const { return Filled<32>(spec.attachment); }

  std::shared_ptr<cspvault::MemoryRootIO> io = std::make_shared<cspvault::MemoryRootIO>();
  cspvault::Store store;
  std::shared_ptr<testkit::FakeEndpointReadiness> readiness =
      std::make_shared<testkit::FakeEndpointReadiness>();
  std::shared_ptr<cspendpointapi::Manager> manager;
};

// The four operations from the controller client through the host: the
// served channel published the companion as available, a snapshot carries a
// challenge that becomes usable once its response was written, the confirm
// with it is final, the acknowledgement retires it, and a poll past the
// catalog's events is refused.
TEST_F(HostCatalogTest, TheFourEndpointCatalogOperationsAreReachedThroughTheHost) {
  HostConfig c = Config();
  auto catalog = EndpointCatalogOf(manager);
  ASSERT_TRUE(catalog) << testkit::ErrorOf(catalog);
  c.EndpointCatalog = *catalog;
  // The channel's binding, as the manager keys its challenges.
  std::optional<cspendpointapi::Binding> channel;
  c.ActionPolicy = ActionPolicyCallback(
      [&channel](const base::Context&, const base::Context&,
                 const attachsupervisor::CommittedApplicationBinding& b)
          -> base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>> {
        const auto& snap = b.Snapshot;
        channel = cspendpointapi::Binding{snap.AttachmentID.bytes(),  snap.GrantVersion,
                                          snap.EffectiveGrantHash,    snap.BootGeneration.bytes(),
                                          snap.ChannelSlotID.bytes(), snap.ChannelGeneration};
        return std::shared_ptr<cspapplicationlink::CallActionPolicy>();
      });
  auto host = MakeHost(std::move(c));
  ASSERT_TRUE(host);
  ASSERT_EQ(host->HostInterceptor(), manager)
      << "without a host interceptor the manager stands alone";
  auto s = Serve(*host, base::Context::Background());
  auto& ctl = *s.pair.Controller;
  const auto boot = sup->BootGeneration().bytes();

  Answer snap = AnswerOf(
      ctl.Request("r-snap", cspapplication::MethodCall,
                  base::AsBytes(CallPayload("r-snap", "endpoint_catalog_snapshot", "{}"))));
  ASSERT_EQ(snap.state, "completed") << snap.code;
  EXPECT_EQ(snap.text("attachment_id"), base::EncodeBase64url(Attachment()));
  EXPECT_EQ(snap.text("boot_generation"), base::EncodeBase64url(boot));
  EXPECT_EQ(snap.text("confirmation_challenge").size(), 43u);
  ASSERT_EQ(snap.result.at("entries").elements.size(), 1u) << "the channel published its endpoint";
  const std::string epoch = snap.text("confirmation_epoch");
  EXPECT_EQ(epoch, cspendpointapi::encodeDigest(
                       cspendpointcatalog::confirmationEpoch(Attachment(), boot)));
  const std::uint64_t sequence = snap.number("confirmation_sequence");
  const auto epochBytes = cspendpointcatalog::confirmationEpoch(Attachment(), boot);

  struct row {
    std::string name;
    std::string op;
    std::string args;
    std::string idempotency;
    std::string state;
    std::string code;
  };
  const std::vector<row> rows = {
      {"poll from the start", "endpoint_events_poll", R"({"after_event_sequence":0})", "",
       "completed", ""},
      {"confirm with the delivered challenge", "endpoint_catalog_confirm",
       R"({"catalog_version":)" + std::to_string(snap.number("catalog_version")) +
           R"(,"catalog_digest":")" + snap.text("catalog_digest") +
           R"(","confirmation_challenge":")" + snap.text("confirmation_challenge") +
           R"(","confirmation_epoch":")" + epoch + R"(","confirmation_sequence":)" +
           std::to_string(sequence) + "}",
       cspendpointcatalog::ConfirmationIdempotencyKey(Attachment(), boot, epochBytes, sequence),
       "completed", ""},
      {"acknowledge it", "endpoint_confirmation_ack",
       R"({"confirmation_epoch":")" + epoch + R"(","confirmation_sequence":)" +
           std::to_string(sequence) + "}",
       cspendpointcatalog::ConfirmationAckIdempotencyKey(Attachment(), boot, epochBytes, sequence),
       "completed", ""},
      {"poll past the high watermark", "endpoint_events_poll", R"({"after_event_sequence":4096})",
       "", "failed", "ENDPOINT_CURSOR_INVALID"},
  };
  int n = 0;
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    const std::string id = "r-" + std::to_string(++n);
    Answer a = AnswerOf(ctl.Request(id, cspapplication::MethodCall,
                                    base::AsBytes(CallPayload(id, w.op, w.args, w.idempotency))));
    EXPECT_EQ(a.state, w.state) << a.code;
    EXPECT_EQ(a.code, w.code);
    if (w.op == "endpoint_catalog_confirm") {
      EXPECT_EQ(a.text("confirmation_epoch"), epoch);
      EXPECT_EQ(a.number("confirmation_sequence"), sequence);
    }
  }
  EXPECT_EQ(readiness->Acquired.load(), readiness->Released.load())
      << "every finalisation lease released";

  // Challenges still open when the channel ends (the poll's, the last
  // snapshot's) are dropped with it.
  Answer last = AnswerOf(
      ctl.Request("r-last", cspapplication::MethodCall,
                  base::AsBytes(CallPayload("r-last", "endpoint_catalog_snapshot", "{}"))));
  ASSERT_EQ(last.state, "completed") << last.code;
  ASSERT_TRUE(channel);
  EXPECT_GT(cspendpointapi::ManagerTestPeer::Challenges(*manager, *channel), 0u);
  ctl.CloseWrite();
  EXPECT_TRUE(s.result.get()) << "a closed transport is no normal end";
  EXPECT_EQ(cspendpointapi::ManagerTestPeer::Challenges(*manager, *channel), 0u)
      << "the manager was told that the channel closed";
  ExpectNothingHeld();
}

// Publishing what the catalog already holds is the host's "did not change",
// which serving does not count as a failure; an absent manager is refused.
TEST_F(HostCatalogTest, AnUnchangedAvailabilityIsTheHostsNotAFailure) {
  EXPECT_RESULT_ERROR(EndpointCatalogOf(nullptr), ErrHostConfiguration);
  auto catalog = EndpointCatalogOf(manager);
  ASSERT_TRUE(catalog) << testkit::ErrorOf(catalog);
  const attachsupervisor::AttachmentID attachment(Attachment());
  const auto boot = sup->BootGeneration();
  EXPECT_FALSE((*catalog)->Publish(attachment, boot, "companion", "available", "transport_restored",
                                   LoginNow()));
  base::Error again = (*catalog)->Publish(attachment, boot, "companion", "available",
                                          "transport_restored", LoginNow());
  EXPECT_TRUE(base::Is(again, ErrAvailabilityUnchanged)) << again;
  EXPECT_EQ((*catalog)->Interceptor(), manager);
}

class HostBulkTest : public ServeFixture {
 public:
  void SetUp() override {
    ServeFixture::SetUp();
    shapeLogin = WithCatalogAndTransfer;
    dir = fs::path(scratch.path());
    fs::create_directories(dir / "agent");
    // The native side's roots: the receive root beneath the source root, so
    // a published upload is a second name of the received file.
    fs::create_directory(dir / "workspace");
    fs::permissions(dir / "workspace", fs::perms::owner_all);
    caller->roots = NativeBulkRoots{(dir / "workspace").string(),
                                    (dir / "workspace/.qs-bulk-receive").string()};
  }

  std::shared_ptr<Host> BulkHost() {
    HostConfig c = Config();
    c.Bulk = ChannelBulkTransfer();
    return MakeHost(std::move(c));
  }
  std::size_t ReceiveFiles() const {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(caller->roots.Receive); it != fs::end(it); ++it)
      ++n;
    return n;
  }

  platform::ScratchDir scratch;
  fs::path dir;
};

// A transfer whose receive store or workspace cannot be made is no transfer,
// and a made one is closed again without a trace.
TEST_F(HostBulkTest, TheChannelsBulkTransferIsMadeOnItsRoots) {
  std::ofstream(dir / "plain-file") << "x";
  struct row {
    std::string name;
    NativeBulkRoots roots;
    base::Error want;
  };
  const std::vector<row> rows = {
      {"receive root beneath a missing directory",
       {(dir / "workspace").string(), (dir / "missing/receive").string()},
       cspbulk::ErrReceiveRootUnavailable},
      {"source root is a file",
       {(dir / "plain-file").string(), (dir / "receive-2").string()},
       cspbulk::ErrWorkspaceUnavailable},
      {"both roots usable", caller->roots, {}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto made = ChannelBulkTransfer()(w.roots);
    if (w.want) {
      EXPECT_RESULT_ERROR(made, w.want);
      continue;
    }
    ASSERT_TRUE(made) << testkit::ErrorOf(made);
    ASSERT_TRUE(*made);
    EXPECT_TRUE((*made)->Receiver() && (*made)->API() && (*made)->Codec());
    (*made)->Close();
    (*made)->Close();
  }
}

std::string UploadArgs(const cspbulk::Manifest& m, std::string_view path) {
  return R"({"local_path":"up.bin","path":")" + std::string(path) + R"(","transfer_ref":")" +
         m.TransferID + R"(","size":)" + std::to_string(m.TotalSize) + R"(,"sha256":")" +
         base::ToHex(m.SHA256) + R"("})";
}

// An upload and a download between the controller client and the host's
// channel, each file equal by SHA-256 on both ends.
TEST_F(HostBulkTest, AFileGoesUpAndAnotherComesDownThroughTheHost) {
  auto host = BulkHost();
  ASSERT_TRUE(host);
  auto s = Serve(*host, base::Context::Background());
  testkit::BulkPeer peer(*s.pair.Controller);
  ASSERT_FALSE(peer.Start((dir / "agent-receive").string()));
  const auto ctx = base::Context::Background();

  // Up: four chunks and a bit.
  const std::string upSource = (dir / "agent/up.bin").string();
  WriteRandom(upSource, 4 * cspbulk::MaxChunkSize + 17, 1);
  auto up = cspbulk::PrepareFile(upSource, "transfer-upload-0001", cspbulk::DirectionUpload,
                                 cspbulk::MaxTransferSize);
  ASSERT_TRUE(up) << testkit::ErrorOf(up);
  Answer ready =
      AnswerOf(peer.Request("r-up", cspapplication::MethodCall,
                            base::AsBytes(CallPayload("r-up", "companion_transfer_upload",
                                                      UploadArgs((*up)->Manifest(), "in/up.bin"),
                                                      "key-upload-0000000001"))));
  ASSERT_EQ(ready.state, "completed") << ready.code;
  EXPECT_EQ(ready.text("state"), "ready");
  ASSERT_FALSE(peer.Controller().Stream(ctx, *up)) << "acknowledged by the companion";
  EXPECT_EQ(Sha256Hex((dir / "workspace/in/up.bin").string()), Sha256Hex(upSource));

  // Down: exactly two chunks.
  const std::string downSource = (dir / "workspace/out/down.bin").string();
  WriteRandom(downSource, 2 * cspbulk::MaxChunkSize, 2);
  Answer queued = AnswerOf(
      peer.Request("r-down", cspapplication::MethodCall,
                   base::AsBytes(CallPayload(
                       "r-down", "companion_transfer_download",
                       R"({"path":"out/down.bin","transfer_ref":"transfer-download-01"})"))));
  ASSERT_EQ(queued.state, "completed") << queued.code;
  EXPECT_EQ(queued.text("state"), "awaiting_receiver");
  EXPECT_EQ(queued.text("sha256"), Sha256Hex(downSource));
  cspbulk::Manifest down;
  down.TransferID = "transfer-download-01";
  down.Direction = cspbulk::DirectionDownload;
  down.TotalSize = queued.number("size");
  auto digest = base::FromHex(queued.text("sha256"));
  ASSERT_TRUE(digest && digest->size() == 32);
  std::copy(digest->begin(), digest->end(), down.SHA256.begin());
  ASSERT_FALSE(peer.Controller().ExpectIncoming(down));
  ASSERT_FALSE(peer.Controller().SendReady(ctx, down));
  cspbulk::WaitResult got = peer.Controller().Wait(ctx, down.TransferID);
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(got.progress.State, cspbulk::StateVerified);
  auto path = peer.Controller().VerifiedPath(down.TransferID);
  ASSERT_TRUE(path) << testkit::ErrorOf(path);
  EXPECT_EQ(Sha256Hex(*path), Sha256Hex(downSource));

  s.pair.Controller->CloseWrite();
  EXPECT_TRUE(s.result.get());
  s.pair.Controller->Close();
  ExpectNothingHeld();
}

// An upload the agent began but never finished is pending when the channel
// ends: the end releases it and leaves nothing in the receive root.
TEST_F(HostBulkTest, TheChannelsEndReleasesAPendingUpload) {
  auto host = BulkHost();
  ASSERT_TRUE(host);
  auto s = Serve(*host, base::Context::Background());
  testkit::BulkPeer peer(*s.pair.Controller);
  ASSERT_FALSE(peer.Start((dir / "agent-receive").string()));

  const std::string upSource = (dir / "agent/up.bin").string();
  WriteRandom(upSource, 3 * cspbulk::MaxChunkSize, 3);
  auto up = cspbulk::PrepareFile(upSource, "transfer-upload-0002", cspbulk::DirectionUpload,
                                 cspbulk::MaxTransferSize);
  ASSERT_TRUE(up) << testkit::ErrorOf(up);
  const cspbulk::Manifest m = (*up)->Manifest();
  Answer ready = AnswerOf(peer.Request(
      "r-up", cspapplication::MethodCall,
      base::AsBytes(CallPayload("r-up", "companion_transfer_upload", UploadArgs(m, "in/up.bin"),
                                "key-upload-0000000002"))));
  ASSERT_EQ(ready.state, "completed") << ready.code;

  // The open and the first chunk only.
  cspbulk::Message open;
  open.Kind = cspbulk::KindOpen;
  open.TransferID = m.TransferID;
  open.Direction = cspbulk::DirectionUpload;
  open.TotalSize = m.TotalSize;
  open.SHA256 = base::Bytes(m.SHA256.begin(), m.SHA256.end());
  ASSERT_FALSE(peer.Send(open));
  std::ifstream in(upSource, std::ios::binary);
  std::string first(cspbulk::MaxChunkSize, '\0');
  in.read(first.data(), static_cast<std::streamsize>(first.size()));
  cspbulk::Message chunk;
  chunk.Kind = cspbulk::KindChunk;
  chunk.TransferID = m.TransferID;
  chunk.Direction = cspbulk::DirectionUpload;
  chunk.Data = base::Bytes(first.begin(), first.end());
  ASSERT_FALSE(peer.Send(chunk));
  // The channel reads in order, so the status answer follows the chunk.
  Answer status = AnswerOf(
      peer.Request("r-status", cspapplication::MethodCall,
                   base::AsBytes(CallPayload("r-status", "companion_transfer_status",
                                             R"({"transfer_ref":")" + m.TransferID + R"("})"))));
  ASSERT_EQ(status.state, "completed") << status.code;
  EXPECT_EQ(status.text("state"), "active");
  EXPECT_EQ(status.number("bytes"), cspbulk::MaxChunkSize);
  EXPECT_GT(ReceiveFiles(), 0u) << "the partial file exists while the channel lives";

  s.pair.Controller->CloseWrite();
  EXPECT_TRUE(s.result.get());
  EXPECT_EQ(ReceiveFiles(), 0u) << "the channel's end released the pending upload";
  EXPECT_FALSE(fs::exists(dir / "workspace/in/up.bin"));
  s.pair.Controller->Close();
  ExpectNothingHeld();
}

}  // namespace
}  // namespace cspapplicationruntime::testing
