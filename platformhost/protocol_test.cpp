#include "platformhost/protocol.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/testing/manual_clock.h"
#include "platformhost/host_testing.h"
#include "platformhost/paths.h"
#include "testkit/peer_process.h"
#include "testkit/refuse_new_threads.h"

namespace platformhost {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

constexpr std::int64_t kNow = 1700000000000;

const std::string kHello =
    R"({"version":1,"type":"hello","session_id":"sid","token":"tok","client":"python-core"})";
const std::string kHelloReply =
    R"({"capabilities":["screen.capture","screen.ocr","secure_channel.confirm","input.type_text","input.press_key"],)"
    R"("host_version":"0.1.0","ok":true,"platform":"windows","type":"hello","version":1})";
const std::string kHelloRefused =
    R"({"error":{"code":"PLATFORM_UNAUTHORIZED","message":"local hello rejected","retryable":false},)"
    R"("ok":false,"type":"hello","version":1})";
const std::string kWorkspaceRefused =
    R"({"error":{"code":"PLATFORM_UNAUTHORIZED","message":"local workspace rejected","retryable":false},)"
    R"("ok":false,"type":"hello","version":1})";

std::string Request(const std::string& id, const std::string& operation,
                    const std::string& more = "") {
  return R"({"version":1,"type":"request","session_id":"sid","request_id":")" + id +
         R"(","operation":")" + operation + "\"" + more + "}";
}

std::string Deadline(std::int64_t ms) { return ",\"deadline_unix_ms\":" + std::to_string(ms); }

std::string Failed(const std::string& id, const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message +
         R"(","retryable":false},"ok":false,"request_id":")" + id +
         R"(","type":"result","version":1})";
}

std::string Succeeded(const std::string& id, const std::string& result) {
  return R"({"ok":true,"request_id":")" + id + R"(","result":)" + result +
         R"(,"type":"result","version":1})";
}

// Answers with what it was given.
class EchoHandlers : public PlatformHandlers {
 public:
  OperationResult captureScreen(const base::ClassicObject& arguments,
                                const std::string& workspace) override {
    return Echo("screen.capture", arguments, workspace, {});
  }
  OperationResult recognizeScreen(const base::ClassicObject& arguments,
                                  const std::string& workspace) override {
    return Echo("screen.ocr", arguments, workspace, {});
  }
  OperationResult performPlatformInput(const std::string& operation,
                                       const base::ClassicObject& arguments,
                                       base::WallTime deadline) override {
    if (arguments.Find("fail") != nullptr)
      return std::unexpected(
          protocolError{"INPUT_KEY_UNSUPPORTED", "Windows key name is unsupported", false});
    return Echo(operation, arguments, "", deadline);
  }
  OperationResult confirmSecureChannel(const base::ClassicObject& arguments,
                                       base::WallTime deadline) override {
    return Echo("secure_channel.confirm", arguments, "", deadline);
  }

 private:
  static OperationResult Echo(const std::string& op, const base::ClassicObject& arguments,
                              const std::string& workspace, base::WallTime deadline) {
    base::ClassicObject out;
    out.Set("op", base::ClassicValue::String(op));
    out.Set("arguments", base::ClassicValue::Object(arguments));
    if (!workspace.empty()) out.Set("workspace", base::ClassicValue::String(workspace));
    if (!deadline.IsZero())
      out.Set("deadline", base::ClassicValue::Number(static_cast<double>(*deadline.UnixMillis())));
    return out;
  }
};

class PlatformProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "ws").c_str(), 0700);
    ::mkdir((dir_ / "mobile-product").c_str(), 0700);
    ::mkdir((dir_ / "mobile-product/inner").c_str(), 0700);
    real_ = *ResolvePath(dir_.path());
  }

  std::unique_ptr<PlatformService> Start(base::Duration helloLimit = kHelloLimit) {
    auto listener = ListenLoopback();
    EXPECT_TRUE(listener);
    listenFd_ = listener->fd;
    port_ = listener->port;
    ServeConfig config;
    config.token = "tok";
    config.sessionID = "sid";
    config.sessionWorkspace = real_ + "/ws";
    config.descriptorDirectory = dir_.path();
    config.helloLimit = helloLimit;
    config.wallClock = &clock_;
    auto service = std::make_unique<PlatformService>(listenFd_, config, handlers_);
    EXPECT_FALSE(service->Start());
    return service;
  }

  void TearDown() override {
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  // Runs the Python core's steps on one connection; its printed lines.
  std::vector<std::string> Converse(const std::string& steps) {
    std::string script = dir_ / ("steps-" + std::to_string(++scripts_) + ".json");
    WriteFile(script, steps);
    testkit::PeerProcess core({"/usr/bin/python3",
                               testing::SourcePath("testkit/testdata/fake_core.py"), "--connect",
                               std::to_string(port_), "--script", script});
    std::vector<std::string> lines;
    while (auto line = core.ReadLine(60s)) lines.push_back(*line);
    EXPECT_EQ(core.Wait(60s), 0) << ::testing::PrintToString(lines);
    return lines;
  }

  static std::string Send(const std::string& text) {
    return "{\"send\":" + base::WriteClassicJSON(base::ClassicValue::String(text)).value() + "}";
  }
  static std::string SendPadded(const std::string& text, std::size_t size) {
    return "{\"send\":" + base::WriteClassicJSON(base::ClassicValue::String(text)).value() +
           ",\"pad_to\":" + std::to_string(size) + "}";
  }
  static std::string Steps(std::initializer_list<std::string> steps) {
    std::string out = "[";
    for (const auto& s : steps) out += (out.size() > 1 ? "," : "") + s;
    return out + "]";
  }

  TempDir dir_;
  std::string real_;
  EchoHandlers handlers_;
  base::ManualWallClock clock_{base::WallTime::FromUnixMillis(kNow)};
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  int scripts_ = 0;
};

const std::string kRead = R"({"read":1})";
const std::string kEOF = R"({"eof":true})";

TEST_F(PlatformProtocol, HelloThenRequestsInOrder) {
  auto service = Start();
  auto lines = Converse(Steps({
      Send(kHello),
      kRead,
      Send(Request("r1", "input.press_key", Deadline(kNow) + R"(,"arguments":{"key":"a"})")),
      kRead,
      Send(Request("r2", "input.type_text")),
      kRead,
      Send(Request("r3", "SCREEN.CAPTURE", Deadline(kNow + 1))),
      kRead,
      Send(Request("r4", "screen.capture", Deadline(kNow + 1) + R"(,"arguments":[1])")),
      Send(
          Request("r5", "input.press_key", Deadline(kNow + 5000.5) + R"(,"arguments":{"fail":1})")),
      Send(Request("r6", "secure_channel.confirm", Deadline(kNow - 1))),
      Send(Request("r7", "screen.ocr",
                   Deadline(kNow) + R"(,"extra":"ignored","arguments":{"q":"<&>"})")),
      R"({"read":4})",
      Send(Request("r8", "input.press_key", ",\"deadline_unix_ms\":\"soon\"")),
      kRead,
  }));
  std::string ws = real_ + "/ws";
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          kHelloReply,
          Succeeded("r1", R"({"arguments":{"key":"a"},"deadline":)" + std::to_string(kNow) +
                              R"(,"op":"input.press_key"})"),
          Failed("r2", "PLATFORM_DEADLINE_EXPIRED", "request deadline expired"),
          Failed("r3", "PLATFORM_CAPABILITY_UNAVAILABLE", "operation is not implemented"),
          Succeeded("r4", R"({"arguments":{},"op":"screen.capture","workspace":")" + ws + "\"}"),
          Failed("r5", "INPUT_KEY_UNSUPPORTED", "Windows key name is unsupported"),
          Failed("r6", "PLATFORM_DEADLINE_EXPIRED", "request deadline expired"),
          Succeeded("r7",
                    R"({"arguments":{"q":"\u003c\u0026\u003e"},"op":"screen.ocr","workspace":")" +
                        ws + "\"}"),
          Failed("r8", "PLATFORM_DEADLINE_EXPIRED", "request deadline expired"),
      }));
}

std::string Hello(const std::string& members) {
  return R"({"type":"hello","session_id":"sid","token":"tok","client":"python-core")" + members +
         "}";
}

TEST_F(PlatformProtocol, HelloChecks) {
  auto service = Start();
  struct Case {
    std::string hello;
    std::string reply;
  } cases[] = {
      {Hello(R"(,"version":1.5)"), kHelloReply},
      {Hello(R"(,"version":1,"version":2,"version":1.99)"), kHelloReply},
      {Hello(R"(,"version":"1")"), kHelloRefused},
      {Hello(R"(,"version":2)"), kHelloRefused},
      {Hello(""), kHelloRefused},
      {Hello(R"(,"version":1,"token":"tok2")"), kHelloRefused},
      {Hello(R"(,"version":1,"token":"to")"), kHelloRefused},
      {Hello(R"(,"version":1,"client":"python")"), kHelloRefused},
      {Hello(R"(,"version":1,"session_id":"other")"), kHelloRefused},
      {Hello(R"(,"version":1,"Type":"x")"), kHelloReply},
      {Hello(R"(,"version":1,"workspace":7)"), kHelloReply},
      {Hello(R"(,"version":1,"workspace":")" + dir_.path() + "/mobile-product/inner\""),
       kHelloReply},
      {Hello(R"(,"version":1,"workspace":")" + dir_.path() + "/mobile-product/inner/../../ws\""),
       kHelloReply},
      {Hello(R"(,"version":1,"workspace":")" + dir_.path() + "/mobile-product\""),
       kWorkspaceRefused},
      {Hello(R"(,"version":1,"workspace":")" + dir_.path() + "\""), kWorkspaceRefused},
      {Hello(R"(,"version":1,"workspace":"ws")"), kWorkspaceRefused},
      {Hello(R"(,"version":1,"workspace":")" + dir_.path() + "/missing\""), kWorkspaceRefused},
  };
  for (const auto& c : cases) {
    // A refusal closes the connection; an accepted hello leaves it open (the
    // fake closes its side after its steps).
    bool refused = c.reply != kHelloReply;
    auto lines =
        Converse(refused ? Steps({Send(c.hello), kRead, kEOF}) : Steps({Send(c.hello), kRead}));
    std::vector<std::string> want = {c.reply};
    if (refused) want.push_back("EOF");
    EXPECT_EQ(lines, want) << c.hello;
  }
}

TEST_F(PlatformProtocol, ConnectionWorkspaceReachesTheHandlers) {
  auto service = Start();
  std::string inner = dir_.path() + "/mobile-product/inner";
  auto lines = Converse(Steps({Send(Hello(R"(,"version":1,"workspace":")" + inner + "\"")), kRead,
                               Send(Request("c", "screen.capture", Deadline(kNow))), kRead}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], Succeeded("c", R"({"arguments":{},"op":"screen.capture","workspace":")" +
                                         real_ + "/mobile-product/inner\"}"));
}

TEST_F(PlatformProtocol, ClosesSilentlyOnBadLines) {
  auto service = Start();
  std::string id128(128, 'i'), id129(129, 'i');
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"hello not JSON", {Send("{\"version\":1"), kEOF}, {"EOF"}},
      {"hello not an object", {Send("[1]"), kEOF}, {"EOF"}},
      {"empty line", {R"({"raw":"\n"})", kEOF}, {"EOF"}},
      {"last line without line feed", {R"({"raw":"{}"})", R"({"shut":true})", kEOF}, {"EOF"}},
      {"request without line feed",
       {Send(kHello), kRead,
        R"({"raw":)" +
            base::WriteClassicJSON(base::ClassicValue::String(Request("r", "x", Deadline(kNow))))
                .value() +
            "}",
        R"({"shut":true})", kEOF},
       {kHelloReply, "EOF"}},
      {"request id of 128 bytes",
       {Send(kHello), kRead, Send(Request(id128, "x", Deadline(kNow))), kRead},
       {kHelloReply,
        Failed(id128, "PLATFORM_CAPABILITY_UNAVAILABLE", "operation is not implemented")}},
      {"request id of 129 bytes",
       {Send(kHello), kRead, Send(Request(id129, "x", Deadline(kNow))), kEOF},
       {kHelloReply, "EOF"}},
      {"empty request id",
       {Send(kHello), kRead, Send(Request("", "x", Deadline(kNow))), kEOF},
       {kHelloReply, "EOF"}},
      {"request id not a string",
       {Send(kHello), kRead,
        Send(R"({"version":1,"type":"request","session_id":"sid","request_id":5})"), kEOF},
       {kHelloReply, "EOF"}},
      {"type hello",
       {Send(kHello), kRead,
        Send(R"({"version":1,"type":"hello","session_id":"sid","request_id":"r"})"), kEOF},
       {kHelloReply, "EOF"}},
      {"other session",
       {Send(kHello), kRead,
        Send(R"({"version":1,"type":"request","session_id":"s2","request_id":"r"})"), kEOF},
       {kHelloReply, "EOF"}},
      {"request version 2",
       {Send(kHello), kRead,
        Send(R"({"version":2,"type":"request","session_id":"sid","request_id":"r"})"), kEOF},
       {kHelloReply, "EOF"}},
      {"line of 65536 bytes",
       {Send(kHello), kRead, SendPadded(Request("big", "x", Deadline(kNow)), 65536), kRead},
       {kHelloReply,
        Failed("big", "PLATFORM_CAPABILITY_UNAVAILABLE", "operation is not implemented")}},
      {"line of 65537 bytes",
       {Send(kHello), kRead, SendPadded(Request("big", "x", Deadline(kNow)), 65537), kEOF},
       {kHelloReply, "EOF"}},
      {"hello of 65537 bytes", {SendPadded(kHello, 65537), kEOF}, {"EOF"}},
  };
  for (auto& c : cases) {
    std::string steps = "[";
    for (const auto& s : c.steps) steps += (steps.size() > 1 ? "," : "") + s;
    auto lines = Converse(steps + "]");
    EXPECT_EQ(lines, c.want) << c.name;
  }
}

TEST_F(PlatformProtocol, HelloTimeLimit) {
  auto service = Start(std::chrono::milliseconds(200));
  // Nothing sent: the limit cuts the connection.
  EXPECT_EQ(Converse(Steps({kEOF})), (std::vector<std::string>{"EOF"}));
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

std::string ReadReply(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return out;
    out.push_back(c);
  }
  return out.empty() ? "EOF" : out;
}

void SendLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST_F(PlatformProtocol, ThirtyTwoSlots) {
  auto service = Start();
  std::vector<int> open;
  for (std::size_t i = 0; i < kConnectionSlots; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    SendLine(fd, kHello);
    ASSERT_EQ(ReadReply(fd), kHelloReply) << i;
    open.push_back(fd);
  }
  int extra = Connect(port_);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ReadReply(extra), "EOF");
  ::close(extra);

  // One ends (a bad line makes the host close it; its slot is free before
  // the close reaches us); a new connection is served again.
  SendLine(open[0], "x");
  EXPECT_EQ(ReadReply(open[0]), "EOF");
  ::close(open[0]);
  int again = Connect(port_);
  ASSERT_GE(again, 0);
  SendLine(again, kHello);
  EXPECT_EQ(ReadReply(again), kHelloReply);
  ::close(again);
  for (std::size_t i = 1; i < open.size(); ++i) ::close(open[i]);
  EXPECT_FALSE(service->Stop());
}

TEST_F(PlatformProtocol, StopCutsOpenConnections) {
  auto service = Start();
  int fd = Connect(port_);
  SendLine(fd, kHello);
  ASSERT_EQ(ReadReply(fd), kHelloReply);
  EXPECT_FALSE(service->Stop());
  EXPECT_EQ(ReadReply(fd), "EOF");
  ::close(fd);
}

#ifdef QS_CAN_REFUSE_NEW_THREADS
using PlatformProtocolDeathTest = PlatformProtocol;

// When no thread can start (memory or the thread limit run out), a new
// connection is closed at once, as one beyond the slots is, a service cannot
// start and says so, and the process goes on. Run in a child process of its own, which exits 0 when
// all held.
TEST_F(PlatformProtocolDeathTest, ConnectionsWhoseTaskCannotStartAreClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto service = Start();
        if (!testkit::RefuseNewThreads()) std::_Exit(4);
        for (int i = 0; i < 3; ++i) {
          int fd = Connect(port_);
          if (fd < 0) std::_Exit(5);
          if (ReadReply(fd) != "EOF") std::_Exit(6);
          ::close(fd);
        }
        if (service->Stop()) std::_Exit(7);
        PlatformService late(listenFd_, ServeConfig{}, handlers_);
        if (!late.Start()) std::_Exit(8);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST(PlatformMessages, ResponseLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::ClassicObject message;
  // {"a":"…"} plus the line feed: 65536 bytes fit, 65537 do not.
  message.Set("a", base::ClassicValue::String(std::string(65536 - 9, 'x')));
  std::thread reader([&] {
    std::string got(65536, '\0');
    std::size_t n = 0;
    while (n < got.size()) {
      ssize_t r = ::read(fds[1], got.data() + n, got.size() - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(got.back(), '\n');
  });
  EXPECT_FALSE(sendJSON(fds[0], message));
  reader.join();
  message.Set("a", base::ClassicValue::String(std::string(65536 - 8, 'x')));
  EXPECT_TRUE(base::Is(sendJSON(fds[0], message), ErrResponseTooLarge));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace platformhost
