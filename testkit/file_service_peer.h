// The loopback file service of the virtual file bridge's tests: the python3
// program testdata/file_service_peer.py (http.server and json only), started
// as a real process on free loopback ports for one scenario. See the
// script's own text for the test methods ("echo", "counts", "redirect",
// "status", "sized", "error", "stall") and the scenario's offers, manifest
// pages and name reviews.
//
//   testkit::FileServicePeer service(R"({"offers": [...], "items": {...}})");
//   ASSERT_TRUE(service.Started()) << service.Output();
//   WriteConnectionFile(dir, service.URL(), std::string(64, 't'), 0600);
//
// Only tests include this header; the process is stopped by its id when the
// peer object goes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testkit/peer_process.h"
#include "testkit/python_peer.h"

namespace testkit {

// One entry of an offer's manifest as the file service gives it, its times
// written at +02:00 (created 1000 s before, accessed 500 s after the
// modification time), with the values a bridge derives from it.
struct OfferEntry {
  std::string path;  // manifest path, "." for the offered folder itself
  bool dir = false;
  std::size_t size = 0;
  std::int64_t unix = 0;  // modification time
  std::uint32_t nanos = 0;
  bool hidden = false, readOnly = false;

  std::string Time(std::int64_t shift = 0) const {
    const std::time_t local = static_cast<std::time_t>(unix + shift + 7200);
    std::tm tm{};
    ::gmtime_r(&local, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}+02:00", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  }
  std::string JSON() const {
    return fmt::format(
        R"({{"path":"{}","directory":{},"size":{},"metadata":{{"created":"{}","accessed":"{}","modified":"{}","mode":420{}{}}}}})",
        path, dir ? "true" : "false", size, Time(-1000), Time(500), Time(),
        hidden ? R"(,"hidden":true)" : "", readOnly ? R"(,"readOnly":true)" : "");
  }
  // The modification time (shifted by `shift` seconds) as a FILETIME count.
  std::uint64_t Filetime(std::int64_t shift = 0) const {
    return static_cast<std::uint64_t>(unix + shift + 11644473600) * 10000000u + nanos / 100;
  }
  // The file attribute bits (directory, hidden, read-only; normal alone).
  std::uint32_t Attributes() const {
    std::uint32_t a = (dir ? 0x10u : 0u) | (hidden ? 0x2u : 0u) | (readOnly ? 0x1u : 0u);
    return a == 0 ? 0x80u : a;
  }
};

// A private temporary directory, removed with everything in it at the end.
class FileBridgeTempDir {
 public:
  FileBridgeTempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qs-filebridge-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~FileBridgeTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes a connection file {"url","token"} at dir/name with `mode`.
inline std::string WriteConnectionFile(const std::string& dir, const std::string& url,
                                       const std::string& token, mode_t mode,
                                       const std::string& name = "connection.json") {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "{\"url\":\"" << url << "\",\"token\":\"" << token << "\"}";
  ::chmod(path.c_str(), mode);
  return path;
}

// The fake virtual-file helper (testdata/virtual_file_helper.py) behind an
// executable launcher at dir/fake-helper, for the bridge to start by its
// absolute path. Its behaviour comes from the QS_FAKE_HELPER_* variables of
// the environment it is started with (see the script).
inline std::string WriteFakeHelper(const std::string& dir) {
  const std::string path = dir + "/fake-helper";
  std::ofstream(path) << "#!/bin/sh\nexec " << kPython3 << " " << QS_SOURCE_ROOT
                      << "/testkit/testdata/virtual_file_helper.py \"$@\"\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

// The lines of the fake helper's report file, one JSON text each.
inline std::vector<std::string> ReadHelperReport(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FileServicePeer {
 public:
  explicit FileServicePeer(const std::string& scenarioJSON) {
    if (dir_.path().empty()) return;
    const std::string scenario = dir_.path() + "/scenario.json";
    std::ofstream(scenario) << scenarioJSON;
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        kPython3, std::string(QS_SOURCE_ROOT) + "/testkit/testdata/file_service_peer.py", "serve",
        scenario});
    if (process_->pid() == 0) return;
    auto line = process_->WaitFor("listening", std::chrono::seconds(30));
    if (!line) return;
    std::istringstream fields(*line);
    std::string word;
    fields >> word >> port_ >> v6Port_ >> redirectPort_;
  }

  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // 0 when the host has no IPv6 loopback.
  int V6Port() const { return v6Port_; }
  int RedirectPort() const { return redirectPort_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Output() const { return process_ ? process_->output() : std::string("not started"); }
  const std::string& Dir() const { return dir_.path(); }

 private:
  FileBridgeTempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  int port_ = 0;
  int v6Port_ = 0;
  int redirectPort_ = 0;
};

}  // namespace testkit
