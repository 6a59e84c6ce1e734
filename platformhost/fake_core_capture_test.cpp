// The packaged core's stand-in (qs-fake-core) answering a request by a capture
// of its own through the platform service its session file names: bytes go
// from the core through the service to the X server and back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/classic_json.h"
#include "platformhost/host_testing.h"
#include "platformhost/message_box.h"
#include "platformhost/paths.h"
#include "platformhost/platform_handlers.h"
#include "platformhost/protocol.h"
#include "platformhost/x11_keyboard.h"
#include "platformhost/x11_testing.h"
#include "testkit/peer_process.h"

namespace platformhost {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

std::string Sha256Sum(const std::string& path) {
  testkit::PeerProcess sum({"/usr/bin/sha256sum", path});
  auto line = sum.ReadLine(60s);
  sum.Wait(60s);
  return line ? line->substr(0, 64) : "";
}

// The value of the record's last "NAME=" line.
std::string RecordValue(const std::string& record, const std::string& name) {
  std::ifstream in(record);
  std::string value;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "=", 0) == 0) value = line.substr(name.size() + 1);
  return value;
}

TEST(FakeCoreCapture, AnswersARequestByACaptureThroughThePlatformService) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb", "/usr/bin/sha256sum");
  ASSERT_FALSE(testing::SharedDisplay().empty());
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "ws").c_str(), 0700), 0);
  auto real = ResolvePath(dir.path());
  ASSERT_TRUE(real);
  const std::string ws = *real + "/ws";
  auto listener = ListenLoopback();
  ASSERT_TRUE(listener);
  XTestKeyboard keyboard;
  ZenityMessageBox box(testing::DisplayEnvironment());
  DesktopHandlers handlers("", keyboard, box);
  ServeConfig config;
  config.token = "platform-token";
  config.sessionID = "sid";
  config.sessionWorkspace = ws;
  config.descriptorDirectory = *real;
  PlatformService service(listener->fd, config, handlers);
  ASSERT_FALSE(service.Start());
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(listener->port);

  struct Row {
    const char* name;
    std::string binding;  // the session file's "platform_host" member, or ""
    const char* error;    // "platform_error" of the answer; "" for a capture
  };
  const Row rows[] = {
      {"the session's binding",
       R"("platform_host":{"endpoint":")" + endpoint + R"(","token":"platform-token"},)", ""},
      {"the binding's own session id",
       R"("platform_host":{"endpoint":")" + endpoint +
           R"(","token":"platform-token","session_id":"sid"},)",
       ""},
      {"a wrong token", R"("platform_host":{"endpoint":")" + endpoint + R"(","token":"other"},)",
       "the platform host refused the hello"},
      {"no binding", "", "no platform host endpoint"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(++n);
    const std::string record = dir / ("record-" + tag);
    const std::string core = dir / ("core-" + tag);
    const std::string session = dir / ("session-" + tag + ".json");
    WriteFile(core, "platform_capture=screen.probe\nrecord=" + record + "\n");
    // The binding's own session id wins over the file's.
    const std::string sessionID =
        row.binding.find("\"session_id\"") != std::string::npos ? "other" : "sid";
    WriteFile(session, "{" + row.binding + R"("session_id":")" + sessionID + R"(","workspace":")" +
                           ws + "\"}");
    testkit::PeerProcess fake({QS_FAKE_CORE_PROGRAM, "-E", "-B", "-s", "-S", core,
                               "--e2ee-stdio-dispatch", "--session-file", session});
    ASSERT_TRUE(
        fake.WriteLine(R"({"version":1,"session_id":"sid","message_id":"m1","type":"request",)"
                       R"("payload":{"operation":"screen.probe"}})"));
    // Another operation is answered as ever, without a capture.
    ASSERT_TRUE(
        fake.WriteLine(R"({"version":1,"session_id":"sid","message_id":"m2","type":"request",)"
                       R"("payload":{"operation":"system.info"}})"));
    auto line = fake.ReadLine(60s);
    ASSERT_TRUE(line);
    auto frame = base::ReadClassicObject(*line);
    ASSERT_TRUE(frame) << *line;
    EXPECT_EQ(frame->Find("correlation_id")->StringOr(), "m1");
    const base::ClassicObject& result =
        *frame->Find("payload")->AsObject()->Find("result")->AsObject();
    EXPECT_EQ(result.Find("operation")->StringOr(), "screen.probe");
    if (*row.error != '\0') {
      ASSERT_NE(result.Find("platform_error"), nullptr) << *line;
      EXPECT_EQ(result.Find("platform_error")->StringOr().rfind(row.error, 0), 0u) << *line;
      EXPECT_EQ(result.Find("platform"), nullptr);
    } else {
      ASSERT_NE(result.Find("platform"), nullptr) << *line;
      const base::ClassicObject& platform = *result.Find("platform")->AsObject();
      EXPECT_EQ(platform.Find("type")->StringOr(), "result");
      ASSERT_TRUE(platform.Find("ok")->AsBool() && *platform.Find("ok")->AsBool()) << *line;
      const base::ClassicObject& capture = *platform.Find("result")->AsObject();
      EXPECT_EQ(capture.Find("width")->NumberOr(), 640);
      EXPECT_EQ(capture.Find("height")->NumberOr(), 480);
      EXPECT_EQ(capture.Find("content_type")->StringOr(), "image/png");
      const std::string png = RecordValue(record, "capture");
      EXPECT_EQ(png.rfind(ws + "/captures/", 0), 0u) << png;
      EXPECT_EQ(capture.Find("sha256")->StringOr(), Sha256Sum(png));
    }
    auto other = fake.ReadLine(60s);
    ASSERT_TRUE(other);
    auto otherFrame = base::ReadClassicObject(*other);
    ASSERT_TRUE(otherFrame) << *other;
    const base::ClassicObject& plain =
        *otherFrame->Find("payload")->AsObject()->Find("result")->AsObject();
    EXPECT_EQ(plain.Find("operation")->StringOr(), "system.info");
    EXPECT_EQ(plain.Find("platform"), nullptr);
    EXPECT_EQ(plain.Find("platform_error"), nullptr);
    fake.CloseInput();
    EXPECT_EQ(fake.Wait(60s), 0);
  }
  EXPECT_FALSE(service.Stop());
  ::close(listener->fd);
}

}  // namespace
}  // namespace platformhost
