#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.h"
#include "base/testing/scripted_random.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cspwire/json.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_console.h"

namespace nativesession {
namespace {

using testing::CorePackage;
using testing::kNowMS;
using testing::Request;
using testing::RequestSpec;
using testing::SystemTimeOfMS;

std::string ErrorText(const base::Result<std::string>& r) {
  return r ? "no error" : r.error().Message();
}

base::Result<std::string> Send(lazyProductNativeCaller& caller, const RequestSpec& r) {
  return caller.Call(base::Context::Background(), r.requestID, r.category,
                     SystemTimeOfMS(r.deadlineMS), Request(r));
}

std::shared_ptr<lazyProductNativeCaller> Make(productNativeCallerConfig config) {
  auto caller = newLazyProductNativeCaller(std::move(config));
  EXPECT_TRUE(caller) << testkit::ErrorOf(caller);
  return caller ? *caller : nullptr;
}

TEST(NativeCaller, ConfigurationChecks) {
  CorePackage pkg;
  struct row {
    std::string name;
    std::function<void(productNativeCallerConfig&)> change;
    base::Error want;  // none: accepted
  };
  const auto expiry = [](std::int64_t fromNowMS) {
    return [fromNowMS](productNativeCallerConfig& c) {
      c.ExpiresAt = base::WallTime::FromUnixMillis(kNowMS + fromNowMS);
    };
  };
  const auto caps = [](std::vector<std::string> v) {
    return [v](productNativeCallerConfig& c) { c.Capabilities = v; };
  };
  const std::vector<row> rows = {
      {"expiry now + 5 s", expiry(5'000), ErrConfiguration},
      {"expiry now + 5 s + 1 ms", expiry(5'001), {}},
      {"expiry now + 8 h", expiry(8 * 3'600'000), {}},
      {"expiry now + 8 h + 1 ms", expiry(8 * 3'600'000 + 1), ErrConfiguration},
      {"zero now", [&](productNativeCallerConfig& c) { c.Now = [] { return base::WallTime(); }; },
       ErrConfiguration},
      {"no clock", [](productNativeCallerConfig& c) { c.Now = nullptr; }, ErrOwnerTime},
      {"no run root", [](productNativeCallerConfig& c) { c.RunRoot.clear(); }, ErrConfiguration},
      {"unsorted capabilities", caps({"exec", "desktop"}), ErrCapabilities},
      {"repeated capability", caps({"exec", "exec"}), ErrCapabilities},
      {"no capability", caps({}), ErrCapabilities},
      {"unknown capability", caps({"exec", "media"}), ErrCapabilities},
      {"sorted capabilities", caps({"desktop", "exec"}), {}},
      {"another manifest digest",
       [](productNativeCallerConfig& c) { c.ManifestHash = std::string(64, 'a'); },
       nativepackage::ErrManifestIdentity},
      {"platform host off loopback",
       [](productNativeCallerConfig& c) {
         c.PlatformHost = localPlatformHost{"tcp://10.0.0.1:4000", std::string(32, 't'), "ph-1"};
       },
       ErrPlatformHost},
      {"platform host on loopback",
       [](productNativeCallerConfig& c) {
         c.PlatformHost = localPlatformHost{"tcp://127.0.0.1:4000", std::string(32, 't'), "ph-1"};
       },
       {}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    productNativeCallerConfig c = pkg.Config();
    w.change(c);
    auto caller = newLazyProductNativeCaller(c);
    if (w.want) {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(caller), w.want));
    } else {
      ASSERT_TRUE(caller) << testkit::ErrorOf(caller);
      EXPECT_FALSE((*caller)->Close());
    }
  }
}

TEST(NativeCaller, PlatformHostRule) {
  const std::string token(32, 't');
  struct row {
    localPlatformHost host;
    bool valid;
  };
  const std::vector<row> rows = {
      {{"tcp://127.0.0.1:1", token, "a"}, true},
      {{"tcp://127.0.0.1:65535", token, "A9._:-"}, true},
      {{"tcp://127.0.0.1:65536", token, "a"}, false},
      {{"tcp://127.0.0.1:0", token, "a"}, false},
      {{"tcp://localhost:80", token, "a"}, false},
      {{"http://127.0.0.1:80", token, "a"}, false},
      {{"tcp://127.0.0.1:80", std::string(31, 't'), "a"}, false},
      {{"tcp://127.0.0.1:80", std::string(257, 't'), "a"}, false},
      {{"tcp://127.0.0.1:80", token, "-a"}, false},
      {{"tcp://127.0.0.1:80", token, std::string(129, 'a')}, false},
  };
  for (const row& w : rows) {
    EXPECT_EQ(validLocalPlatformHost(w.host), w.valid)
        << w.host.Endpoint << " " << w.host.SessionID;
  }
  EXPECT_FALSE(validLocalPlatformHost(std::nullopt));
}

TEST(NativeCaller, RequestCheckLayers) {
  struct row {
    std::string name;
    std::string request;
    base::Error want;
  };
  RequestSpec good;
  const auto with = [&](auto change) {
    RequestSpec r = good;
    change(r);
    return Request(r);
  };
  const std::string ok = Request(good);
  const auto replaced = [&](std::string from, std::string to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<row> rows = {
      {"as the agent call service writes it", ok, {}},
      {"a repeated header member", replaced("\"version\":1,", "\"version\":1,\"version\":1,"),
       ErrRequest},
      {"a header member in other letter case",
       replaced("\"type\":\"request\",\"companion", "\"Type\":\"request\",\"companion"),
       ErrRequest},
      {"an unknown header member", with([](RequestSpec& r) { r.topExtra = ",\"x\":1"; }),
       ErrRequest},
      {"another profile", replaced("companion_e2ee_v1", "companion_e2ee_v2"), ErrRequest},
      {"trailing text", ok + "x", ErrRequest},
      {"another session in the message", with([](RequestSpec& r) { r.messageSession = "other"; }),
       ErrCompanionBinding},
      {"sequence 0", replaced("\"sequence\":1", "\"sequence\":0"), ErrCompanionBinding},
      // Repeated names are refused at any depth by the outer reading.
      {"a repeated message member", replaced("\"sequence\":1", "\"sequence\":1,\"sequence\":2"),
       ErrRequest},
      {"white space around the arguments",
       with([](RequestSpec& r) { r.arguments = " \n{} "; }),
       {}},
      {"null arguments", with([](RequestSpec& r) { r.arguments = "null"; }), ErrArguments},
      {"array arguments", with([](RequestSpec& r) { r.arguments = "[]"; }), ErrArguments},
      {"an extra payload member",
       with([](RequestSpec& r) { r.payloadExtra = ",\"idempotency_key\":\"k\""; }), ErrArguments},
      {"a repeated member inside the arguments",
       with([](RequestSpec& r) { r.arguments = R"({"a":1,"a":2})"; }), ErrRequest},
      {"an operation of another category", with([](RequestSpec& r) { r.operation = "exec.run"; }),
       ErrOperation},
      {"an operation outside the table",
       with([](RequestSpec& r) { r.operation = "system.reboot"; }), ErrOperation},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto got = decodeProductNativeRequest(w.request);
    if (w.want) {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(got), w.want));
    } else {
      ASSERT_TRUE(got) << testkit::ErrorOf(got);
      EXPECT_EQ(got->SessionID, testing::kSession);
      EXPECT_EQ(got->Operation, "system.info");
      EXPECT_EQ(got->DeadlineUnixMS, kNowMS + 60'000);
    }
  }
  std::size_t listed = 0;
  for (const auto& category : productNativeCategories()) {
    for (const auto& op : {"session.status",
                           "session.pause",
                           "session.end",
                           "system.info",
                           "system.direct_invitation",
                           "exec.run",
                           "exec.open",
                           "exec.write",
                           "exec.read",
                           "exec.signal",
                           "exec.close",
                           "files.list",
                           "files.stat",
                           "files.read",
                           "files.write",
                           "files.delete",
                           "files.move",
                           "transfer.push_chunk",
                           "transfer.pull_chunk",
                           "processes.list",
                           "processes.cancel",
                           "desktop.status",
                           "desktop.capture",
                           "desktop.ocr",
                           "desktop.calibration",
                           "desktop.artifact_stat",
                           "desktop.artifact_read",
                           "desktop.artifact_release",
                           "input.type_text",
                           "input.press_key",
                           "privilege.status",
                           "privilege.prepare_helper",
                           "privilege.exec",
                           "privilege.revoke"}) {
      if (productNativeOperationAllowed(category, op)) ++listed;
    }
  }
  EXPECT_EQ(listed, 34u) << "each operation under exactly one category";
}

// What a request does to a caller that already serves a session.
TEST(NativeCaller, ARefusedRequestEndsTheCallerOnlyWhenItsBindingDisagrees) {
  struct row {
    std::string name;
    std::function<void(RequestSpec&)> change;
    std::vector<std::string> capabilities;
    bool ends;
    std::int64_t callOffsetMS = 0;  // the deadline handed to Call beside the header's
  };
  const std::vector<std::string> noFiles = {"exec", "system"};
  const std::vector<row> rows = {
      {"files.read without the files category",
       [](RequestSpec& r) {
         r.category = "files";
         r.operation = "files.read";
       },
       noFiles, false},
      {"null arguments", [](RequestSpec& r) { r.arguments = "null"; }, {}, false},
      {"an extra payload member", [](RequestSpec& r) { r.payloadExtra = ",\"x\":1"; }, {}, false},
      {"another session in the companion message",
       [](RequestSpec& r) { r.messageSession = "other"; },
       {},
       true},
      {"a duplicate header member",
       [](RequestSpec& r) { r.topExtra = ",\"session_id\":\"" + testing::kSession + "\""; },
       {},
       true},
      {"a deadline 1 ms off the header", [](RequestSpec&) {}, {}, true, 1},
      {"a deadline after the expiry",
       [](RequestSpec& r) { r.deadlineMS = kNowMS + 3'600'001; },
       {},
       true},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    CorePackage pkg;
    productNativeCallerConfig c = pkg.Config();
    if (!w.capabilities.empty()) c.Capabilities = w.capabilities;
    auto caller = Make(c);
    ASSERT_TRUE(caller);
    ASSERT_TRUE(Send(*caller, RequestSpec{})) << "the first request starts the core";
    RequestSpec bad;
    bad.messageID = "m-2";
    w.change(bad);
    auto refused = caller->Call(base::Context::Background(), bad.requestID, bad.category,
                                SystemTimeOfMS(bad.deadlineMS + w.callOffsetMS), Request(bad));
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(refused), ErrCallBinding)) << ErrorText(refused);
    RequestSpec again;
    again.messageID = "m-3";
    auto after = Send(*caller, again);
    if (w.ends) {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(after), ErrSessionUnavailable))
          << ErrorText(after);
    } else {
      EXPECT_TRUE(after) << ErrorText(after);
    }
    (void)caller->Close();
  }
}

TEST(NativeCaller, ForwardsToTheCoreWithItsOwnSessionFile) {
  CorePackage pkg;
  productNativeCallerConfig c = pkg.Config();
  c.Capabilities = {"desktop", "system"};
  c.PlatformHost = localPlatformHost{"tcp://127.0.0.1:4000", std::string(40, 'p'), "ph-1"};
  base::ScriptedRandom random(base::Bytes(64, 0x41));
  c.Random = &random;
  auto console = std::make_shared<testkit::FakeProductConsole>();
  console->withCalibration = true;
  c.LocalConsole = console;
  auto caller = Make(c);
  ASSERT_TRUE(caller);
  EXPECT_EQ(console->Targets().size(), 1u);

  auto answer = Send(*caller, RequestSpec{});
  ASSERT_TRUE(answer) << ErrorText(answer);
  EXPECT_NE(answer->find("\"operation\":\"system.info\""), std::string::npos) << *answer;
  EXPECT_TRUE(
      answer->starts_with("{\"version\":1,\"profile\":\"companion_e2ee_v1\",\"session_id\":\"" +
                          testing::kSession + "\",\"request_id\":\"r-1\""))
      << *answer;

  // The directory, its modes and the session file.
  const std::string root = pkg.SessionRoot();
  EXPECT_TRUE(std::regex_match(root, std::regex(".*/run/native-[0-9a-f]{32}"))) << root;
  EXPECT_EQ(testing::FileMode(root), "0700");
  EXPECT_EQ(testing::FileMode(root + "/workspace"), "0700");
  EXPECT_EQ(testing::Names(root), (std::vector<std::string>{"session.json", "workspace"}));
  EXPECT_EQ(testing::FileMode(root + "/session.json"), "0600");
  const std::string text = testing::ReadAll(root + "/session.json");
  EXPECT_EQ(pkg.RecordedSession(), text);
  std::map<std::string, cspwire::JSONRaw> members;
  ASSERT_FALSE(cspwire::DecodeJSONObject(text, 65536, members)) << text;
  std::vector<std::string> order;
  for (std::size_t at = 0; (at = text.find("\":", at)) != std::string::npos; ++at) {
    const std::size_t open = text.rfind('"', at - 1);
    order.push_back(text.substr(open + 1, at - open - 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "absolute_expires_at", "capabilities", "endpoint", "expires_at",
                       "idle_timeout_seconds", "local_control_token", "owner_time_reference",
                       "continuous_ns", "utc_unix_ms", "platform_host", "endpoint", "token",
                       "session_id", "session_id", "token", "workspace"}));
  EXPECT_EQ(members["absolute_expires_at"].Text, "1800003600");
  EXPECT_EQ(members["expires_at"].Text, "1800003600");
  EXPECT_EQ(members["capabilities"].Text, R"(["desktop","system"])");
  EXPECT_EQ(members["endpoint"].Text, R"("http://127.0.0.1:1/unused")");
  EXPECT_EQ(members["idle_timeout_seconds"].Text, "1800");
  EXPECT_EQ(members["local_control_token"].Text.size(), 45u);
  EXPECT_EQ(members["platform_host"].Text, R"({"endpoint":"tcp://127.0.0.1:4000","token":")" +
                                               std::string(40, 'p') + R"(","session_id":"ph-1"})");
  EXPECT_EQ(members["session_id"].Text, "\"" + testing::kSession + "\"");
  EXPECT_EQ(members["token"].Text, "\"" + base::EncodeBase64url(base::Bytes(32, 0x41)) + "\"");
  EXPECT_EQ(members["workspace"].Text, "\"" + root + "/workspace\"");
  EXPECT_NE(
      members["owner_time_reference"].Text.find("\"utc_unix_ms\":" + std::to_string(kNowMS) + "}"),
      std::string::npos);

  // The interpreter and core that were verified, with the scrubbed environment.
  auto record = pkg.Record();
  EXPECT_EQ(record["argv"],
            (std::vector<std::string>{pkg.tree.PathOf("python/bin/python3"), "-E", "-B", "-s", "-S",
                                      pkg.tree.PathOf("core/qs_core.py"), "--e2ee-stdio-dispatch",
                                      "--session-file", root + "/session.json"}));
  EXPECT_EQ(record["env"], (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}));
  EXPECT_EQ(record["cwd"], (std::vector<std::string>{pkg.tree.PathOf("core")}));

  // The core takes local keys through the console's target.
  ASSERT_EQ(console->Targets().size(), 1u);
  EXPECT_TRUE(console->Targets()[0]->localControlReady());
  EXPECT_FALSE(console->Targets()[0]->localControl(base::Context::Background(), "O"));
  console->writer->Await("console text");

  EXPECT_EQ(console->calibrationOwner.begun.load(), 1) << "told that a core begins";
  EXPECT_FALSE(caller->Close());
  EXPECT_EQ(console->calibrationOwner.ended.load(), 1) << "and that it ended";
  EXPECT_EQ(testing::FileMode(root), "missing") << "a clean close removes the directory";
  EXPECT_TRUE(console->Targets().empty());
  EXPECT_FALSE(caller->Close()) << "the same result again";
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(Send(*caller, RequestSpec{})), ErrSessionUnavailable));
}

TEST(NativeCaller, ARequestForAnotherSessionEndsTheCaller) {
  CorePackage pkg;
  auto caller = Make(pkg.Config());
  ASSERT_TRUE(caller);
  ASSERT_TRUE(Send(*caller, RequestSpec{}));
  RequestSpec other;
  other.session = "link-session-2";
  other.messageID = "m-2";
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Send(*caller, other)), ErrSessionUnavailable));
  RequestSpec again;
  again.messageID = "m-3";
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Send(*caller, again)), ErrSessionUnavailable));
  EXPECT_TRUE(testkit::IsError(caller->Close(), ErrSessionIdentityChanged));
}

TEST(NativeCaller, IdleWindowRule) {
  const auto at = [](std::int64_t ms) { return base::WallTime::FromUnixMillis(kNowMS + ms); };
  EXPECT_EQ(minProductIdleWindow(at(1'000), testing::kNow), 5);
  EXPECT_EQ(minProductIdleWindow(at(600'999), testing::kNow), 600);
  EXPECT_EQ(minProductIdleWindow(at(3'600'000), testing::kNow), 1800);
  EXPECT_EQ(minProductIdleWindow(at(-1'000), testing::kNow), 5);
}

TEST(NativeCaller, ASessionFileOverItsBoundIsNotWritten) {
  platform::ScratchDir dir;
  std::string encoded(65537, 'x');
  EXPECT_TRUE(
      testkit::IsError(writeExclusiveProductSession(dir / "s.json", encoded), ErrSessionEncoding));
  EXPECT_TRUE(encoded.empty());
  EXPECT_EQ(testing::FileMode(dir / "s.json"), "missing");
  std::string fits = "{}";
  EXPECT_FALSE(writeExclusiveProductSession(dir / "s.json", fits));
  std::string again = "{}";
  EXPECT_TRUE(testkit::IsError(writeExclusiveProductSession(dir / "s.json", again), ErrSessionFile))
      << "written once, exclusively";
}

TEST(NativeCaller, AnswersTheEmptyDirectInvitationQueryItselfButStartsTheCore) {
  CorePackage pkg;
  productNativeCallerConfig c = pkg.Config();
  c.DirectInvitation = [] {
    return std::pair<std::string, base::WallTime>("not-a-code",
                                                  base::WallTime::FromUnixMillis(kNowMS + 60'000));
  };
  auto caller = Make(c);
  ASSERT_TRUE(caller);
  RequestSpec r;
  r.operation = "system.direct_invitation";
  auto answer = Send(*caller, r);
  ASSERT_TRUE(answer) << ErrorText(answer);
  EXPECT_EQ(
      *answer,
      "{\"version\":1,\"profile\":\"companion_e2ee_v1\",\"session_id\":\"" + testing::kSession +
          "\",\"request_id\":\"r-1\",\"category\":\"system\",\"deadline_unix_ms\":" +
          std::to_string(kNowMS + 60'000) +
          R"(,"type":"result","companion_message":{"payload":{"ok":true,"result":{"code":"","expires_at_unix_ms":0,"expires_in_ms":0}},"type":"result","version":1}})");
  EXPECT_TRUE(caller->localControlReady()) << "the core was started";
  EXPECT_EQ(testing::Names(pkg.SessionRoot()),
            (std::vector<std::string>{"session.json", "workspace"}));
  r.messageID = "m-2";
  r.arguments = R"({"refresh":true})";
  auto forwarded = Send(*caller, r);
  ASSERT_TRUE(forwarded) << ErrorText(forwarded);
  EXPECT_NE(forwarded->find("\"operation\":\"system.direct_invitation\",\"line_bytes\""),
            std::string::npos)
      << "with arguments the core answers: " << *forwarded;
  EXPECT_FALSE(caller->Close());
}

// An agent right that lapses and returns.
struct AgentRight {
  std::mutex mu;
  base::CancelableContext current = base::WithCancel(base::Context::Background());
  int handed = 0;

  base::Result<cspapplicationruntime::NativeAgentContext> Next(bool owned) {
    std::lock_guard lock(mu);
    ++handed;
    current = base::WithCancel(base::Context::Background());
    return cspapplicationruntime::NativeAgentContext{current.ctx, [c = current.cancel] { c(); },
                                                     owned};
  }
  void Lapse() {
    std::lock_guard lock(mu);
    current.cancel();
  }
};

TEST(NativeCaller, EachAgentEpochHasItsOwnCoreAndSessionFile) {
  CorePackage pkg;
  AgentRight right;
  productNativeCallerConfig c = pkg.Config();
  c.agentContext = [&right] { return right.Next(false); };
  auto caller = Make(c);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(Send(*caller, RequestSpec{}));
  const std::string root = pkg.SessionRoot();
  EXPECT_EQ(testing::Names(root), (std::vector<std::string>{"agent-1.json", "workspace"}));
  const auto firstPid = pkg.Record()["pid"];
  right.Lapse();
  RequestSpec second;
  second.messageID = "m-2";
  auto answer = Send(*caller, second);
  ASSERT_TRUE(answer) << ErrorText(answer);
  EXPECT_EQ(testing::Names(root),
            (std::vector<std::string>{"agent-1.json", "agent-2.json", "workspace"}));
  EXPECT_NE(pkg.Record()["pid"], firstPid) << "a new core";
  EXPECT_EQ(right.handed, 2);
  EXPECT_FALSE(caller->Close());
  EXPECT_EQ(testing::FileMode(root), "missing");
}

// Closing a core that could not confirm its tracked processes keeps the
// directory (its workspace), but none of the session files with their tokens.
TEST(NativeCaller, AFailedCloseKeepsTheDirectoryButNoSessionFile) {
  CorePackage pkg("mode=exit3");
  AgentRight right;
  productNativeCallerConfig c = pkg.Config();
  c.agentContext = [&right] { return right.Next(true); };
  c.PlatformHost = localPlatformHost{"tcp://127.0.0.1:4000", std::string(40, 'p'), "ph-1"};
  auto caller = Make(c);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(Send(*caller, RequestSpec{}));
  const std::string root = pkg.SessionRoot();
  std::ofstream(root + "/workspace/kept.txt") << "work";
  base::Error closed = caller->Close();
  EXPECT_TRUE(testkit::IsError(closed, e2ee::ErrCompletionNotConfirmed)) << closed;
  EXPECT_EQ(testing::Names(root), (std::vector<std::string>{"workspace"}));
  EXPECT_EQ(testing::ReadAll(root + "/workspace/kept.txt"), "work");
  EXPECT_TRUE(testkit::IsError(caller->Close(), e2ee::ErrCompletionNotConfirmed))
      << "the same result again";
}

TEST(NativeCaller, BulkRootsOfTheSession) {
  CorePackage pkg;
  AgentRight right;
  productNativeCallerConfig c = pkg.Config();
  c.agentContext = [&right] { return right.Next(false); };
  auto caller = Make(c);
  ASSERT_TRUE(caller);
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(caller->BulkRoots(testing::kSession, base::WallTime())), ErrBulkSession));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(caller->BulkRoots(
                                   testing::kSession, base::WallTime::FromUnixMillis(kNowMS + 1))),
                               ErrBulkSession));
  auto roots = caller->BulkRoots(testing::kSession, c.ExpiresAt);
  ASSERT_TRUE(roots) << testkit::ErrorOf(roots);
  const std::string root = pkg.SessionRoot();
  EXPECT_EQ(roots->Source, root + "/workspace");
  EXPECT_EQ(roots->Receive, root + "/workspace/.qs-bulk-receive");
  EXPECT_EQ(testing::FileMode(roots->Receive), "0700");
  EXPECT_EQ(testing::Names(root), (std::vector<std::string>{"workspace"}))
      << "an agent session starts no core";
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(caller->BulkRoots("other", c.ExpiresAt)),
                               ErrBulkUnavailable));
  EXPECT_FALSE(caller->Close());
}

}  // namespace
}  // namespace nativesession
