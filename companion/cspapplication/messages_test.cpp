// Registry setup, runtime lease and media signalling documents.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "companion/cspapplication/media.h"
#include "companion/cspapplication/registry_setup.h"
#include "testkit/error_assert.h"

namespace cspapplication {
namespace {

const std::string kSetupID = "0123456789abcdef0123456789abcdef";

std::string SetupDoc(std::string_view members) {
  return R"({"setup_id":")" + kSetupID + "\"," + std::string(members) + "}";
}

TEST(RegistrySetup, Requests) {
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {
      {SetupDoc(R"("action":"prepare","public_registry": {"url":"x"} )"), true},
      {SetupDoc(R"("action":"prepare","public_registry":["x"])"), false},
      {SetupDoc(R"("action":"prepare","public_registry":"{}")"), false},
      {SetupDoc(R"("action":"prepare","public_registry":{},"grant":"")"), false},
      {SetupDoc(R"("action":"authorize","grant":"g")"), true},
      {SetupDoc(R"("action":"authorize","grant":")" + std::string(49152, 'g') + "\""), true},
      {SetupDoc(R"("action":"authorize","grant":")" + std::string(49153, 'g') + "\""), false},
      {SetupDoc(R"("action":"authorize","grant":null)"), false},
      {SetupDoc(R"("action":"cancel")"), true},
      {SetupDoc(R"("action":"cancel","grant":"")"), false},
      {SetupDoc(R"("action":"cancel","grant":null)"), false},
      {SetupDoc(R"("action":"cancel","other":1)"), false},
      {SetupDoc(R"("action":"reset")"), false},
      {R"({"setup_id":"0123456789ABCDEF0123456789abcdef","action":"cancel"})", false},
      {R"({"setup_id":"0123456789abcdef0123456789abcde","action":"cancel"})", false},
      {R"({"setup_id":"00000000000000000000000000000000","action":"cancel"})", false},
  };
  for (const Case& c : cases) {
    auto r = ParseRegistrySetupRequest(c.payload);
    if (c.ok) {
      EXPECT_TRUE(r) << c.payload.substr(0, 120);
    } else {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(r), ErrRegistrySetup))
          << c.payload.substr(0, 120);
    }
  }
}

TEST(RegistrySetup, ResponsesMatchTheirRequest) {
  auto authorize =
      ParseRegistrySetupRequest(SetupDoc(R"("action":"authorize","grant":"secret-grant")"));
  auto prepare =
      ParseRegistrySetupRequest(SetupDoc(R"("action":"prepare","public_registry":{"k":1})"));
  ASSERT_TRUE(authorize && prepare);
  const std::string prepared =
      SetupDoc(R"("state":"prepared","connection_info":"ci","endpoint_proof":"AAEC")");
  EXPECT_FALSE(ValidateRegistrySetupResponse(prepared, *prepare));
  EXPECT_FALSE(ValidateRegistrySetupResponse(SetupDoc(R"("state":"authorized")"), *authorize));
  struct Case {
    std::string response;
    const RegistrySetupRequest* request;
  } refused[] = {
      {SetupDoc(R"("state":"prepared","connection_info":"ci")"), &*prepare},
      {SetupDoc(R"("state":"prepared","connection_info":"ci","endpoint_proof":"AAE")"), &*prepare},
      {SetupDoc(R"("state":"prepared","connection_info":"ci","endpoint_proof":"")"), &*prepare},
      {SetupDoc(R"("state":"authorized","connection_info":"ci")"), &*authorize},
      {SetupDoc(R"("state":"cancelled")"), &*authorize},
      {prepared, &*authorize},
      {R"({"setup_id":"f123456789abcdef0123456789abcdef","state":"authorized"})", &*authorize},
  };
  for (const Case& c : refused)
    EXPECT_TRUE(
        testkit::IsError(ValidateRegistrySetupResponse(c.response, *c.request), ErrRegistrySetup))
        << c.response;
}

TEST(RuntimeLease, RequestsAndAnswers) {
  auto lease = ParseRuntimeLeaseRequest(R"({"lease":"abc"})");
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->Lease, "abc");
  // SHA-256("abc") as unpadded base64url.
  const std::string digest = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
  EXPECT_EQ(RuntimeLeaseHash("abc"), digest);
  EXPECT_FALSE(ValidateRuntimeLeaseResponse(R"({"lease_sha256":")" + digest + "\"}", *lease));

  for (std::string bad :
       {std::string(R"({"lease":"abc","x":1})"), std::string(R"({"lease":""})"),
        std::string(R"({"lease":null})"), R"({"lease":")" + std::string(4097, 'l') + "\"}",
        R"({"lease":")" + std::string(4000, 'l') + "\"}" + std::string(200, ' ')}) {
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(ParseRuntimeLeaseRequest(bad)), ErrRuntimeLease))
        << bad.substr(0, 40);
  }
  EXPECT_TRUE(ParseRuntimeLeaseRequest(R"({"lease":")" + std::string(4096, 'l') + "\"}"));

  const std::string plus = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
  const std::string slash = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0";
  for (std::string bad : {digest + "=", digest + "A", digest.substr(0, 42), plus, slash,
                          std::string("ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa1")}) {
    EXPECT_TRUE(testkit::IsError(
        testkit::ErrorOf(ParseRuntimeLeaseResponse(R"({"lease_sha256":")" + bad + "\"}")),
        ErrRuntimeLease))
        << bad;
  }
  EXPECT_TRUE(
      testkit::IsError(ValidateRuntimeLeaseResponse(
                           R"({"lease_sha256":")" + RuntimeLeaseHash("abd") + "\"}", *lease),
                       ErrRuntimeLease));
}

TEST(RegistrySetup, PrintsRedacted) {
  auto authorize =
      ParseRegistrySetupRequest(SetupDoc(R"("action":"authorize","grant":"secret-grant")"));
  auto lease = ParseRuntimeLeaseRequest(R"({"lease":"secret-lease"})");
  ASSERT_TRUE(authorize && lease);
  std::ostringstream out;
  out << *authorize << "|" << *lease;
  EXPECT_EQ(out.str(), "Telvora Registry setup [redacted]|runtime renewal request [redacted]");
  EXPECT_EQ(testing::PrintToString(*authorize), "Telvora Registry setup [redacted]");
  EXPECT_EQ(testing::PrintToString(*lease), "runtime renewal request [redacted]");
  EXPECT_EQ(authorize->String(), "Telvora Registry setup [redacted]");
  EXPECT_EQ(lease->String(), "runtime renewal request [redacted]");
}

const std::string kStream = "00112233445566778899aabbccddeeff";

std::string Start(std::string_view extra, std::string_view kind = "video") {
  std::string s =
      R"({"action":"start","stream_id":")" + kStream + R"(","kind":")" + std::string(kind) +
      R"(","sdp":"v=0","codec":"vp8","capture":"native-pipewire","fps":30,"bitrate_mbps":8)";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

TEST(MediaSignal, Requests) {
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {
      {Start(""), true},
      {Start(R"("interactive":true)"), true},
      {Start(R"("interactive":true)", "files"), false},
      {Start(R"("file_clipboard":true)", "files"), true},
      {Start(R"("file_clipboard":true)"), false},
      {replace(Start(""), R"(,"capture":"native-pipewire")", ""), false},
      {replace(Start(""), R"("fps":30)", R"("fps":121)"), false},
      {replace(Start(""), R"("bitrate_mbps":8)", R"("bitrate_mbps":0)"), false},
      {replace(Start(""), R"("codec":"vp8")", R"("codec":"h264")"), false},
      {Start(R"("media_node":"n1")"), false},
      {Start(R"("ice":"relay-tls")"), false},
      {Start(R"("media_node":"n1.eu-west_2","ice":"relay-tls")"), true},
      {Start(R"("media_node":"9node","ice":"auto-udp")"), true},
      {Start(R"("media_node":"-node","ice":"auto-udp")"), false},
      {Start(R"("media_node":".node","ice":"auto-udp")"), false},
      {Start(R"("media_node":"_node","ice":"auto-udp")"), false},
      {Start(R"("media_node":"noDe","ice":"auto-udp")"), false},
      {Start(R"("media_node":"node","ice":"tcp")"), false},
      {replace(Start(""), kStream, "00112233445566778899AABBCCDDEEFF"), true},
      {replace(Start(""), kStream, kStream.substr(1)), false},
      {replace(Start(""), kStream, kStream + "0"), false},
      {replace(Start(""), kStream, "g" + kStream.substr(1)), false},
      {R"({"action":"stop","stream_id":")" + kStream + R"(","kind":"files"})", true},
      {R"({"action":"stop","stream_id":")" + kStream + R"(","kind":"files","sdp":"v=0"})", false},
      {R"({"action":"status","stream_id":")" + kStream + R"(","kind":"audio"})", false},
      {R"({"action":"pause","stream_id":")" + kStream + R"(","kind":"video"})", false},
  };
  for (const Case& c : cases) {
    auto r = ParseMediaSignalRequest(c.payload);
    if (c.ok) {
      EXPECT_TRUE(r) << c.payload;
    } else {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(r), ErrMediaSignaling)) << c.payload;
    }
  }
}

TEST(MediaSignal, ResponsesFitTheirRequest) {
  auto start = ParseMediaSignalRequest(Start(""));
  auto status = ParseMediaSignalRequest(R"({"action":"status","stream_id":")" + kStream +
                                        R"(","kind":"video"})");
  ASSERT_TRUE(start && status);
  auto response = [](std::string_view members) {
    return R"({"stream_id":")" + kStream + R"(","kind":"video",)" + std::string(members) + "}";
  };
  EXPECT_FALSE(ValidateMediaSignalResponse(
      response(R"("state":"answer","sdp":"v=0","codec":"vp8","hardware":true)"), *start));
  EXPECT_FALSE(ValidateMediaSignalResponse(response(R"("state":"connected")"), *status));
  struct Case {
    std::string response;
    const MediaSignalRequest* request;
  } refused[] = {
      {response(R"("state":"answer","sdp":"v=0","codec":"vp8")"), &*status},
      {response(R"("state":"stopped")"), &*start},
      {response(R"("state":"answer","sdp":"v=0","codec":"vp9")"), &*start},
      {response(R"("state":"answer","codec":"vp8")"), &*start},
      {response(R"("state":"connected","hardware":true)"), &*status},
      {response(R"("state":"gone")"), &*status},
      {R"({"stream_id":")" + kStream + R"(","kind":"files","state":"connected"})", &*status},
  };
  for (const Case& c : refused)
    EXPECT_TRUE(
        testkit::IsError(ValidateMediaSignalResponse(c.response, *c.request), ErrMediaSignaling))
        << c.response;
}

TEST(MediaFileRoots, Valid) {
  MediaFileRoots base;
  base.Source = "/srv/share";
  base.Receive = "/home/u/Downloads";
  auto with = [&](auto change) {
    MediaFileRoots r = base;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    MediaFileRoots roots;
    bool valid;
  } cases[] = {
      {"plain", base, true},
      {"relative source", with([](auto& r) { r.Source = "srv"; }), false},
      {"windows receive", with([](auto& r) { r.Receive = "C:\\Users"; }), false},
      {"drives without protected root", with([](auto& r) {
         r.UseDrives = true;
         r.Drives = {"C:"};
       }),
       false},
      {"drives", with([](auto& r) {
         r.UseDrives = true;
         r.Drives = {"C:", "D:"};
         r.ProtectedRoots = {"/etc"};
       }),
       true},
      {"lower-case drive", with([](auto& r) {
         r.UseDrives = true;
         r.Drives = {"c:"};
         r.ProtectedRoots = {"/etc"};
       }),
       false},
      {"repeated drive", with([](auto& r) {
         r.UseDrives = true;
         r.Drives = {"C:", "C:"};
         r.ProtectedRoots = {"/etc"};
       }),
       false},
      {"27 drives", with([](auto& r) {
         r.UseDrives = true;
         r.Drives.assign(27, "C:");
         r.ProtectedRoots = {"/etc"};
       }),
       false},
      {"drives without flag", with([](auto& r) { r.Drives = {"C:"}; }), false},
      {"both flags", with([](auto& r) {
         r.UseDrives = r.UsePOSIXRoot = true;
         r.ProtectedRoots = {"/etc"};
       }),
       false},
      {"posix root", with([](auto& r) {
         r.UsePOSIXRoot = true;
         r.ProtectedRoots = {"/etc", "/proc/"};
       }),
       true},
      {"protected root without flag", with([](auto& r) { r.ProtectedRoots = {"/etc"}; }), false},
      {"protected root is the root", with([](auto& r) {
         r.UsePOSIXRoot = true;
         r.ProtectedRoots = {"/etc", "//"};
       }),
       false},
      {"protected root cleans to the root", with([](auto& r) {
         r.UsePOSIXRoot = true;
         r.ProtectedRoots = {"/etc/../."};
       }),
       false},
      {"relative protected root", with([](auto& r) {
         r.UsePOSIXRoot = true;
         r.ProtectedRoots = {"etc"};
       }),
       false},
      {"nine protected roots", with([](auto& r) {
         r.UsePOSIXRoot = true;
         r.ProtectedRoots.assign(9, "/etc");
       }),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.roots.Valid(), c.valid) << c.name;
  EXPECT_EQ(CleanPOSIXPath("//a/./b/../c/"), "/a/c");
}

TEST(MediaFileRoots, CarriedByContext) {
  MediaFileRoots roots;
  roots.Source = "/srv/share";
  roots.Receive = "/home/u/Downloads";
  auto live = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(MediaFileRootsFromContext(live.ctx).second);

  const base::Context with = ContextWithMediaFileRoots(live.ctx, roots);
  auto [got, ok] = MediaFileRootsFromContext(with);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, roots);

  MediaFileRoots invalid = roots;
  invalid.Source = "relative";
  auto [carried, valid] = MediaFileRootsFromContext(ContextWithMediaFileRoots(live.ctx, invalid));
  EXPECT_FALSE(valid);
  EXPECT_EQ(carried, invalid);

  live.cancel();
  auto [ended, endedOK] = MediaFileRootsFromContext(with);
  EXPECT_FALSE(endedOK);
  EXPECT_EQ(ended, MediaFileRoots{});
}

}  // namespace
}  // namespace cspapplication
