#include "companion/cmd/qs-companion/productconsole/temporary_opaque_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "companion/cmd/qs-companion/productconsole/temporary_opaque_guide.h"
#include "companion/cspwire/json.h"
#include "companion/internal/platform/scratch_dir.h"

namespace productconsole {
namespace {

using namespace std::chrono_literals;

const std::string kManifest = std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json";

TEST(TemporaryOPAQUEStart, ValidatesModeRelayAndLANAddress) {
  struct Case {
    const char* mode;
    const char* relay;
    const char* lan;
    const base::Error* want;  // null: accepted
  };
  const Case cases[] = {
      {"relay", "relay.example:443", "", nullptr},
      {"relay", "[2001:db8::1]:443", "", nullptr},
      {"bridge", "relay.example:443", "", &ErrTemporaryRouteMode},
      {"relay", "https://r:1", "", &ErrTemporaryRelayAddress},
      {"relay", "r", "", &ErrTemporaryRelayAddress},
      {"relay", "r: ", "", &ErrTemporaryRelayAddress},
      {"relay", ":1", "", &ErrTemporaryRelayAddress},
      {"lan", "", "192.0.2.7", &ErrTemporaryRelayAddress},
      {"lan", "relay.example:443", "192.0.2.7", nullptr},
      {"auto", "relay.example:443", "2001:db8::7", nullptr},
      {"lan", "relay.example:443", "127.0.0.1", &ErrTemporaryLANAddress},
      {"lan", "relay.example:443", "::1", &ErrTemporaryLANAddress},
      {"lan", "relay.example:443", "0.0.0.0", &ErrTemporaryLANAddress},
      {"lan", "relay.example:443", "::", &ErrTemporaryLANAddress},
      {"lan", "relay.example:443", "224.0.0.1", &ErrTemporaryLANAddress},
      {"lan", "relay.example:443", "ff02::1", &ErrTemporaryLANAddress},
      {"lan", "relay.example:443", "::ffff:127.0.0.1", &ErrTemporaryLANAddress},
      {"lan", "relay.example:443", "host.example", &ErrTemporaryLANAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.relay + " " + c.lan);
    base::Error err = validateTemporaryOPAQUEStart(c.mode, c.relay, c.lan);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    }
  }
}

class TemporaryOPAQUESessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    run_ = dir_ / "run";
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
  }
  void Behaviour(const std::string& text) {
    std::filesystem::remove(record());
    std::ofstream(run_ + "/qs-e2ee.behaviour") << "record=" << record() << "\n" << text;
  }
  std::string record() const { return dir_ / "record"; }
  std::string Record() const {
    std::ifstream in(record());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  base::Result<std::shared_ptr<temporaryOPAQUESession>> Start(const std::string& mode,
                                                              const std::string& lan = "") {
    return startTemporaryOPAQUESessionForRoot(run_, "012345678", kManifest, mode,
                                              "relay.example:443", lan);
  }
  // Waits until the view satisfies `pred`: the monitor's progress is the event.
  temporaryOPAQUEView WaitView(temporaryOPAQUESession& s,
                               const std::function<bool(const temporaryOPAQUEView&)>& pred) {
    for (auto give = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < give;) {
      auto v = s.View();
      if (pred(v)) return v;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "view never reached";
    return s.View();
  }
  void WaitEnded(temporaryOPAQUESession& s) {
    ASSERT_TRUE(s.WaitEnded(base::Context::Background()).ok());
  }
  // The run directories left in run_ (the behaviour file is not one).
  int RunRoots() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(run_))
      n += e.path().filename().string().starts_with("temporary-opaque-");
    return n;
  }
  static std::string Text(const base::SecretBytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

  platform::ScratchDir dir_;
  std::string run_;
};

TEST_F(TemporaryOPAQUESessionTest, StartsTargetWithExactArgumentsAndFiles) {
  for (const std::string mode : {"relay", "lan"}) {
    SCOPED_TRACE(mode);
    Behaviour("wait=true\n");
    auto s = Start(mode == "relay" ? " RELAY " : mode, mode == "relay" ? "" : "192.0.2.7");
    ASSERT_TRUE(s) << s.error().Message();
    auto v =
        WaitView(**s, [&](const auto&) { return Record().find("session=") != std::string::npos; });
    EXPECT_EQ(v.Status, kTemporaryStarting);
    std::string rec = Record();
    std::vector<std::string> lines;
    std::stringstream in(rec);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 21u);
    std::string root = std::filesystem::path(lines[6]).parent_path();
    std::vector<std::string> want = {"target", "--relay-tcp", "relay.example:443",
                                     "--route-handle"};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
    EXPECT_EQ(lines[4].size(), 64u);
    EXPECT_EQ(lines[5], "--session-file");
    EXPECT_EQ(lines[6], root + "/session.json");
    EXPECT_EQ(lines[7], "--password-file");
    EXPECT_EQ(lines[8], root + "/password");
    EXPECT_EQ(lines[9], "--python");
    EXPECT_EQ(lines[11], "--core");
    EXPECT_EQ(lines[13], "--companion-key-id");
    EXPECT_EQ(lines[14].size(), 32u);
    EXPECT_EQ(lines[15], "--computer-id");
    EXPECT_EQ(lines[16], "012345678");
    EXPECT_EQ(lines[17], "--route-mode");
    EXPECT_EQ(lines[18], mode);
    std::size_t next = 19;
    if (mode == "lan") {
      const std::vector<std::string> lan = {
          "--lan-listen",           "0.0.0.0:0", "--lan-public-host", "192.0.2.7",
          "--lan-discovery-listen", "0.0.0.0:0", "--lan-auth-file",   root + "/lan-authentication"};
      for (std::size_t i = 0; i < lan.size(); ++i) EXPECT_EQ(lines[next + i], lan[i]);
      next += lan.size();
    }
    ASSERT_GT(lines.size(), next + 1);
    EXPECT_EQ(lines[next], "files ok");
    EXPECT_TRUE(std::filesystem::path(root).filename().string().starts_with("temporary-opaque-"));
    EXPECT_EQ(std::filesystem::path(root).filename().string().size(), 17u + 32u);

    // The session file: members in name order, the workspace inside the run directory.
    const std::string session = rec.substr(rec.find("session=") + 8);
    std::map<std::string, cspwire::JSONRaw> members;
    ASSERT_FALSE(cspwire::DecodeJSONObject(session, 65536, members));
    std::vector<std::string> names;
    std::size_t at = 0;
    for (const auto& [name, raw] : members) {
      names.push_back(name);
      auto pos = session.find("\"" + name + "\":");
      EXPECT_GE(pos, at) << name;
      at = pos;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"absolute_expires_at", "capabilities", "endpoint",
                                               "endpoint_id", "endpoint_type", "expires_at",
                                               "idle_timeout_seconds", "password_generation",
                                               "session_id", "token", "workspace"}));
    EXPECT_EQ(members["capabilities"].Text, R"(["exec","session","system"])");
    EXPECT_EQ(members["workspace"].Text, "\"" + root + "/workspace\"");
    EXPECT_EQ(members["endpoint_id"].Text, "\"" + lines[14] + "\"");
    const double absolute = std::stod(members["absolute_expires_at"].Text);
    const double hour = std::stod(members["expires_at"].Text);
    EXPECT_NEAR(absolute - hour, 3 * 3600, 0.001);

    (*s)->Close();
    EXPECT_EQ((*s)->View().Status, kTemporaryStoppedLocally);
    EXPECT_FALSE(std::filesystem::exists(root));
    (*s)->Close();  // a second Close returns at once
  }
}

TEST_F(TemporaryOPAQUESessionTest, RelayPublishesGuideOnWaitingForController) {
  Behaviour(
      "line={\"state\":\"waiting_for_controller\",\"endpoint_type\":\"mobile\"}\n"
      "line=not json\n"
      "line={\"state\":\"waiting_for_controller\",\"endpoint_type\":\"companion\",\"extra\":1}\n"
      "wait=true\n");
  auto s = Start("relay");
  ASSERT_TRUE(s) << s.error().Message();
  auto v = WaitView(**s, [](const auto& v) { return !v.CopyText.empty(); });
  EXPECT_EQ(v.Status, kTemporaryWaiting);
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.RouteMode, "relay");
  const std::string guide = Text(v.CopyText);
  EXPECT_NE(
      guide.find("--relay relay.example:443 --endpoint-type companion --computer-id 012345678"),
      std::string::npos);
  EXPECT_EQ(v.ExpiresAt.size(), 20u);
  (*s)->Close();
  auto after = (*s)->View();
  EXPECT_TRUE(after.CopyText.empty());
  EXPECT_TRUE(after.Active);
  EXPECT_EQ(RunRoots(), 0);
}

TEST_F(TemporaryOPAQUESessionTest, CloseKeepsStoppedLocallyOverLinesStillInFlight) {
  // Status lines the target wrote before it was killed may still be read after
  // Close; they must not replace "Stopped locally".
  std::string behaviour;
  for (int i = 0; i < 15000; ++i) {
    behaviour += "line={\"state\":\"connected\",\"endpoint_type\":\"companion\"}\n";
  }
  behaviour += "wait=true\n";
  Behaviour(behaviour);
  auto s = Start("relay");
  ASSERT_TRUE(s) << s.error().Message();
  WaitView(**s, [](const auto& v) { return v.Status == kTemporaryActive; });
  (*s)->Close();
  auto v = (*s)->View();
  EXPECT_EQ(v.Status, kTemporaryStoppedLocally);
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(RunRoots(), 0);
}

TEST_F(TemporaryOPAQUESessionTest, OutcomesAfterTargetExit) {
  const std::string rejected =
      "line={\"state\":\"partner_rejected\",\"endpoint_type\":\"companion\",\"code\":\"denied\","
      "\"message\":\"release refused\"}\n";
  struct Case {
    const char* name;
    std::string mode;
    std::string behaviour;
    std::string_view status;
    std::string error;
  };
  const Case cases[] = {
      {"lan_ready without discovery", "lan",
       "line={\"state\":\"lan_ready\",\"endpoint_type\":\"companion\",\"lan_relay\":\"r:1\"}\n"
       "line={\"state\":\"endpoint_type ignored\"}\nexit=0\n",
       kTemporaryEnded, "authenticated LAN route is not ready"},
      {"rejection kept after exit", "relay", rejected + "exit=0\n", kTemporaryRejected,
       "release refused (denied)"},
      {"reregistering then failure", "relay",
       "line={\"state\":\"waiting_to_reregister\",\"endpoint_type\":\"companion\","
       "\"last_error_code\":\"E1\",\"last_error_message\":\"gone\"}\nexit=3\n",
       kTemporaryStopped, std::string(kTemporaryTargetGone)},
      {"a mobile endpoint's line ignored", "relay",
       "line={\"state\":\"partner_rejected\",\"endpoint_type\":\"mobile\",\"code\":\"c\","
       "\"message\":\"m\"}\nexit=0\n",
       kTemporaryEnded, ""},
      {"1 MiB stops reading", "relay", "flood=1048576\n" + rejected, kTemporaryEnded, ""},
      {"under 1 MiB still read", "relay", "flood=1048000\n" + rejected, kTemporaryRejected,
       "release refused (denied)"},
      {"a line over 64 KiB stops reading", "relay", "longline=65537\n" + rejected, kTemporaryEnded,
       ""},
      {"a 64 KiB line is skipped", "relay", "longline=65536\n" + rejected, kTemporaryRejected,
       "release refused (denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour(c.behaviour);
    auto s = Start(c.mode, c.mode == "relay" ? "" : "192.0.2.7");
    ASSERT_TRUE(s) << s.error().Message();
    WaitEnded(**s);
    auto v = (*s)->View();
    EXPECT_EQ(v.Status, c.status);
    EXPECT_EQ(v.Error, c.error);
    EXPECT_TRUE(v.CopyText.empty());
    EXPECT_EQ(RunRoots(), 0);
    (*s)->Close();
    EXPECT_EQ((*s)->View().Status, v.Status);  // Close after the end changes nothing
  }
}

TEST_F(TemporaryOPAQUESessionTest, LANReadyWithoutDiscoveryIsUnavailable) {
  Behaviour(
      "line={\"state\":\"lan_ready\",\"endpoint_type\":\"companion\",\"lan_relay\":\"r:1\","
      "\"lan_discovery\":\"\"}\nwait=true\n");
  auto s = Start("lan", "192.0.2.7");
  ASSERT_TRUE(s) << s.error().Message();
  auto v = WaitView(**s, [](const auto& v) { return v.Status == kTemporaryUnavailable; });
  EXPECT_EQ(v.Error, "authenticated LAN route is not ready");
  EXPECT_TRUE(v.CopyText.empty());
  (*s)->Close();
  EXPECT_EQ(RunRoots(), 0);
}

TEST_F(TemporaryOPAQUESessionTest, StartFailuresLeaveNothing) {
  Behaviour("wait=true\n");
  struct Case {
    std::string manifest, mode, relay, lan;
    const base::Error* want;
  };
  const Case cases[] = {
      {"", "relay", "r:1", "", &ErrTemporaryRuntimeUnavailable},
      {kManifest, "bridge", "r:1", "", &ErrTemporaryRouteMode},
      {kManifest, "lan", "r:1", "localhost", &ErrTemporaryLANAddress},
      {dir_ / "missing.json", "relay", "r:1", "", nullptr},
  };
  for (const Case& c : cases) {
    auto s =
        startTemporaryOPAQUESessionForRoot(run_, "012345678", c.manifest, c.mode, c.relay, c.lan);
    ASSERT_FALSE(s);
    if (c.want != nullptr) {
      EXPECT_TRUE(base::Is(s.error(), *c.want)) << s.error().Message();
    }
    EXPECT_EQ(RunRoots(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_TRUE(temporaryOPAQUESession::View(nullptr).Enabled);
  EXPECT_FALSE(temporaryOPAQUESession::View(nullptr).Active);
}

}  // namespace
}  // namespace productconsole
