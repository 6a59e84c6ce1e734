#include "companion/cmd/qs-companion/e2e/mobile_product_scene.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>

#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include "base/classic_json.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/e2e/fake_services.h"
#include "companion/cmd/qs-companion/e2e/relay_controller_steps.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/proc_table.h"
#include "testkit/relay_controller.h"
#include "testkit/terminal_session.h"

namespace qscompanion::e2e::mobile_product {

using namespace std::chrono_literals;

MobileProduct::MobileProduct() = default;
MobileProduct::~MobileProduct() = default;

void MobileProduct::SetUp() {
  ASSERT_FALSE(scratch_.path().empty());
  for (const char* dir : {"home", "cache", "tmp", "registry"})
    fs::create_directories(scratch_ / dir);
  ASSERT_TRUE(mailbox_.Start()) << mailbox_.output();
  std::string relayPort;
  std::map<std::string, std::string> registryPrinted;
  qscompanion::e2e::StartFakeRelayAndRegistry(relay_, registry_, scratch_ / "registry", kBound,
                                              relayPort, registryPrinted);
  ASSERT_FALSE(HasFatalFailure());
  trustFile_ = registryPrinted["embedded-trust"];
  ASSERT_TRUE(registryPrinted.count("relay-endpoint")) << registry_->output();
  relayEndpoint_ =
      DecodeFile<cspconnectioninfo::FixedServiceEndpoint>(registryPrinted["relay-endpoint"]);

  package_ = scratch_ / "package";
  LinkOrCopy(QS_COMPANION_LOOPBACK_PROGRAM, package_ / "qs-companion");
  behaviour_ = scratch_ / "dialog.behaviour";
  dialogLog_ = scratch_ / "dialog.log";
  std::ofstream(behaviour_) << "args=" << dialogLog_.string() << "\nlog=" << dialogLog_.string()
                            << "\nallow=true\nagent=true\nmedia=none\n";

  sessionRoot_ = scratch_ / "session";
  otherSessionRoot_ = scratch_ / "other-session";
  for (const fs::path& root : {sessionRoot_, otherSessionRoot_}) {
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
  }
  const base::Bytes epoch = base::SystemRandom().Draw(32);
  epochText_ = base::EncodeBase64url(epoch);
  epochFile_ = scratch_ / "epoch";
  WriteFile(epochFile_, epochText_, fs::perms::owner_read | fs::perms::owner_write);

  const std::uint64_t now = NowMS();
  NameController(trust_, a_, "controller-a", 987654321, "Service laptop A", now);
  NameController(trust_, b_, "controller-b", 987654322, "Service laptop B", now);
  (void)trust_.Key("root-a");
  (void)trust_.Key(testkit::TrustFactory::kFakeRegistryPreferredKey);
}

fs::path MobileProduct::ProductRoot() const {
  return fs::canonical(sessionRoot_) / "mobile-product";
}

bool MobileProduct::AwaitProductRootEntry(std::chrono::steady_clock::time_point deadline) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const fs::path root = fs::canonical(sessionRoot_) / "mobile-product";
  bool found = false;
  bool watchingRoot = false;
  if (::inotify_add_watch(fd, root.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
    for (;;) {
      std::error_code ec;
      if (!watchingRoot && fs::is_directory(root, ec)) {
        watchingRoot = ::inotify_add_watch(fd, root.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
      }
      if (watchingRoot && !fs::is_empty(root, ec) && !ec) {
        found = true;
        break;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) break;
      char events[4096];
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

std::unique_ptr<testkit::PeerProcess> MobileProduct::StartHost(
    Parent& parent, std::string_view policy, const fs::path& sessionRoot,
    const std::vector<std::string>& more) {
  std::vector<std::string> argv = {package_ / "qs-companion",
                                   "mobile-product-host",
                                   "--native-manifest",
                                   std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json",
                                   "--session-root",
                                   sessionRoot,
                                   "--session-id",
                                   std::string(kSession),
                                   "--control-epoch-file",
                                   epochFile_,
                                   "--realm",
                                   "test.realm",
                                   "--display-name",
                                   "Desk",
                                   "--mobile-product-release",
                                   MobileRelease(trust_),
                                   "--lan",
                                   "--exit-policy",
                                   std::string(policy)};
  argv.insert(argv.end(), more.begin(), more.end());
  const auto env = testkit::TerminalSession::EnvironmentWith(
      {{"HOME", scratch_ / "home"},
       {"XDG_CACHE_HOME", scratch_ / "cache"},
       {"TMPDIR", scratch_ / "tmp"},
       {"TZ", "UTC"},
       {"QS_LOOPBACK_TRUST_FILE", trustFile_},
       {"QS_LOOPBACK_MAILBOX_URL", mailbox_.URL()},
       {"QS_FAKE_CONSENT_DIALOG_BEHAVIOUR", behaviour_.string()}});
  auto host = std::make_unique<testkit::PeerProcess>(argv, env, parent.Lane().CompanionInputFd(),
                                                     parent.Lane().CompanionOutputFd());
  parent.Lane().CloseCompanionEnds();
  EXPECT_NE(host->pid(), 0);
  return host;
}

LANAccess MobileProduct::ReadLANAccess() {
  NoteLANListener();
  return qscompanion::e2e::ReadLANAccess(ProductRoot());
}

void MobileProduct::NoteLANListener() {
  for (const std::string& inode : testkit::ProcessListeningInodes(host_->pid(), kMobileLANPort))
    lanListeners_.push_back(inode);
}

std::unique_ptr<cspcarrier::Conn> MobileProduct::DialLAN() { return DialLoopback(kMobileLANPort); }

void MobileProduct::JoinOverLAN(const LANAccess& lan, Controller& c) {
  std::unique_ptr<cspcarrier::Conn> stream;
  ASSERT_NO_FATAL_FAILURE(BootstrapOverLAN(
      trust_, c, DialLAN(), lan.computer_id, lan.password, [&] { return host_->output(); },
      stream));
  const base::Error err = JoinAndEnrol(trust_, c, *stream);
  ASSERT_FALSE(err) << err.Message() << "\n" << host_->output();
  const base::Error ended = testkit::AwaitJoinEnd(*stream);
  ASSERT_FALSE(ended) << ended.Message() << "\n" << host_->output();
  (void)stream->Close();
}

std::unique_ptr<testkit::ApplicationController> MobileProduct::LoginOverLAN(Controller& c) {
  std::unique_ptr<cspcarrier::Conn> conn;
  std::optional<testkit::LoginDriver> login;
  const auto out = LoginToCommit(
      trust_, c, [this] { return DialLAN(); }, conn, login);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message()) << "\n" << host_->output();
  if (!out || !out->committed) return nullptr;
  return std::make_unique<testkit::ApplicationController>(std::move(conn), login->TakeChannel());
}

std::optional<cspconnectioninfo::DecodedCopy> MobileProduct::PublishedCopy(Parent& parent,
                                                                           std::size_t from,
                                                                           std::size_t* at) {
  auto published = parent.WaitForOperation("publish_connection_info", from, at);
  EXPECT_TRUE(published) << Trace(parent);
  if (!published) return std::nullopt;
  const base::ClassicObject* payload = published->Object("payload");
  const base::ClassicValue* text = payload ? payload->Find("copy_text") : nullptr;
  const base::ClassicValue* info = payload ? payload->Find("connection_info") : nullptr;
  EXPECT_TRUE(text && info) << published->line.substr(0, 2000);
  if (!text || !info) return std::nullopt;
  auto copy = cspconnectioninfo::DecodeCopy(text->StringOr());
  EXPECT_TRUE(copy.has_value()) << (copy ? "" : copy.error().Message());
  if (!copy) return std::nullopt;
  EXPECT_FALSE(copy->body.ValidateReceipt(NowMS()));
  const auto bytes = base::DecodeBase64urlStrict(info->StringOr(), 262144);
  EXPECT_TRUE(bytes && !bytes->empty()) << published->line.substr(0, 2000);
  return std::move(*copy);
}

base::Error MobileProduct::JoinThroughRelay(const cspconnectioninfo::DecodedCopy& copy,
                                            Controller& c) {
  const auto admission = ControllerAdmission(trust_);
  c.companion = copy.body.Companion;
  auto grant = cspsessionhosts::maintenanceGrantDigest();
  if (!grant) return grant.error();
  c.intent = testkit::ProductJoinIntent(trust_, c.binding, c.companion,
                                        base::ByteView(grant->data(), grant->size()), NowMS());
  auto stream = testkit::DialRendezvousController(base::Context::Background(), trust_,
                                                  {c.keyName, c.binding}, c.companion, copy.body,
                                                  relayEndpoint_, kRelayAudience, &admission);
  if (!stream) return stream.error();
  const base::Error err = JoinAndEnrol(trust_, c, **stream);
  (void)(*stream)->Close();
  return err;
}

std::vector<std::string> MobileProduct::AgentStates(Parent& parent) {
  std::vector<std::string> states;
  for (const Request& r : parent.Requests()) {
    if (r.Operation() == "publish_agent_state") states.push_back(r.Member("payload"));
  }
  return states;
}

std::string MobileProduct::RegistryChange(const std::string& line) {
  EXPECT_TRUE(registry_->WriteLine(line));
  return registry_->ReadLine(kBound).value_or("");
}

std::string MobileProduct::RelayChange(const std::string& line) {
  EXPECT_TRUE(relay_->WriteLine(line));
  return relay_->ReadLine(70s).value_or("");
}

std::string MobileProduct::Trace(Parent& parent) {
  std::string out;
  for (const Request& r : parent.Requests()) {
    out += r.Operation() + " " + r.Member("payload").substr(0, 300) + "\n";
  }
  while (auto line = host_->ReadLine(10ms)) out += "stderr: " + *line + "\n";
  return out + LANPortHolders(host_->pid());
}

void MobileProduct::ExpectCleanEnd() {
  EXPECT_FALSE(fs::exists(sessionRoot_ / "mobile-product"));
  const fs::path lock =
      fs::path(scratch_.path()) / "cache" / "QuorvelStack" / "companion" / "instance.lock";
  if (fs::exists(lock)) {
    EXPECT_EQ(fs::file_size(lock), 0u);
  }
  // The listener binds every address, IPv4 and IPv6. The host has gone,
  // and its own descriptors with it, so what could still listen is a
  // socket it handed to a child; another run on this machine may take the
  // port meanwhile. So: none of the sockets the host was seen listening on
  // listens still, whoever holds it; a socket names itself machine-wide.
  EXPECT_FALSE(testkit::AnyStillListening(lanListeners_, kMobileLANPort));
}

}  // namespace qscompanion::e2e::mobile_product
