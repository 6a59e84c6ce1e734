// Test support (tests only): a verified package whose interpreter is the
// fake core, a clock the test sets, native requests as the agent call
// service writes them, and a reader of what the fake core recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_core_record.h"
#include "testkit/package_tree.h"

namespace nativesession::testing {

inline constexpr std::int64_t kNowMS = 1'800'000'000'000;
inline const base::WallTime kNow = base::WallTime::FromUnixMillis(kNowMS);
inline const std::string kSession = "link-session-1";

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string FileMode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char out[8];
  std::snprintf(out, sizeof out, "%04o", st.st_mode & 07777);
  return out;
}

// Names directly inside `dir`, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct RequestSpec {
  std::string session = kSession;
  std::string messageSession;  // the routing session when empty
  std::string requestID = "r-1";
  std::string messageID = "m-1";
  std::string category = "system";
  std::string operation = "system.info";
  std::string arguments = "{}";
  std::string payloadExtra;  // appended inside the payload, e.g. ",\"x\":1"
  std::int64_t deadlineMS = kNowMS + 60'000;
  std::string topExtra;  // appended to the outer object
};

inline std::string Request(const RequestSpec& r) {
  const std::string messageSession = r.messageSession.empty() ? r.session : r.messageSession;
  return "{\"version\":1,\"profile\":\"companion_e2ee_v1\",\"session_id\":\"" + r.session +
         "\",\"request_id\":\"" + r.requestID + "\",\"category\":\"" + r.category +
         "\",\"deadline_unix_ms\":" + std::to_string(r.deadlineMS) + r.topExtra +
         ",\"type\":\"request\",\"companion_message\":{\"message_id\":\"" + r.messageID +
         "\",\"payload\":{\"operation\":\"" + r.operation + "\",\"arguments\":" + r.arguments +
         r.payloadExtra + "},\"sequence\":1,\"session_id\":\"" + messageSession +
         "\",\"type\":\"request\",\"version\":1}}";
}

inline linkapi::SystemTime SystemTimeOfMS(std::int64_t ms) {
  return linkapi::SystemTime(std::chrono::milliseconds(ms));
}

// A package tree whose interpreter is the fake core and whose core file
// holds the fake core's configuration.
class CorePackage {
 public:
  explicit CorePackage(const std::string& coreConfig = "mode=answer") {
    record = scratch / "record";
    runRoot = scratch / "run";
    tree.File("python/bin/python3", ReadAll(QS_FAKE_CORE_PROGRAM), 0755);
    tree.File("core/qs_core.py", coreConfig + "\nrecord=" + record + "\n");
    tree.Program(nativepackage::kE2EEPath);
    tree.Program(nativepackage::kConsentDialogPath);
    EXPECT_FALSE(tree.Write());
  }

  // A configuration for this package: all categories, one hour from kNow.
  productNativeCallerConfig Config() {
    productNativeCallerConfig c;
    c.RunRoot = runRoot;
    c.Manifest = tree.ManifestPath();
    c.ManifestHash = tree.ManifestSHA256();
    c.ExpiresAt = base::WallTime::FromUnixMillis(kNowMS + 3'600'000);
    c.Capabilities = productNativeCategories();
    c.Now = [this] { return base::WallTime::FromUnixMillis(nowMS.load()); };
    return c;
  }

  // What the last started core recorded: "argv", "env", "cwd", ...
  std::map<std::string, std::vector<std::string>> Record() {
    return testkit::ReadFakeCoreRecord(record);
  }
  std::string RecordedSession() { return ReadAll(record + ".session"); }
  // The one session directory under the run root, or empty.
  std::string SessionRoot() {
    auto names = Names(runRoot);
    return names.size() == 1 ? runRoot + "/" + names[0] : std::string();
  }

  platform::ScratchDir scratch;
  testkit::PackageTree tree{scratch / "package"};
  std::string record, runRoot;
  std::atomic<std::int64_t> nowMS{kNowMS};
};

}  // namespace nativesession::testing
