// qs-companion-driver as a test's child process (tests only): started on a
// package root with the passphrase on its standard input, its "name value"
// lines read as they come (never by waiting a while), its prompts answered,
// and closed, killed or stopped on every way out of the test.
//
//   testkit::CompanionDriverProcess driver(QS_COMPANION_DRIVER_PROGRAM, root, core,
//                                          {"lan", "127.0.0.1", port, password});
//   ASSERT_TRUE(driver.Ready()) << driver.output();
//   auto prompt = driver.Next("join-prompt");   // ... then driver.Answer(true)
//   driver.Command("prepare");                   // the product mode's commands
//   EXPECT_EQ(driver.Close(), 0);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/cbor.h"
#include "testkit/peer_process.h"

namespace testkit {

// The verified core package the driver's native caller runs.
struct DriverCorePackage {
  std::string manifest;
  std::string manifestSHA256;
  std::string runRoot;
  // The run consent's authorisation time (Unix ms); 0: the driver's start.
  std::uint64_t consentAtMS = 0;
};

class CompanionDriverProcess {
 public:
  // A bound on waiting for a line, only so that a broken run ends: every wait
  // ends as soon as the awaited line (or the end of the output) comes.
  static constexpr std::chrono::milliseconds kLineBound{120000};

  CompanionDriverProcess(const std::string& program, const std::string& root,
                         const DriverCorePackage& core, const std::vector<std::string>& mode,
                         const std::string& passphrase = "correct horse battery staple",
                         const std::string& embedded = "")
      : process_(Argv(program, root, core, mode, embedded)) {
    process_.WriteLine(passphrase);
  }

  // Reads up to "ready", keeping each "name value" line; false when the
  // driver ends or prints "error" first.
  bool Ready() {
    while (auto line = process_.ReadLine(kLineBound)) {
      if (*line == "ready") return true;
      Keep(*line);  // an error too, for the failure's message
      if (line->starts_with("error ")) return false;
    }
    return false;
  }
  // A value printed so far ("companion-binding", "grant-digest", ...).
  std::string Value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  // The value of the next line named `name` (other lines are kept), or
  // nullopt when the output ends first.
  std::optional<std::string> Next(const std::string& name) {
    while (auto line = process_.ReadLine(kLineBound)) {
      Keep(*line);
      if (line->starts_with(name + " ")) return line->substr(name.size() + 1);
      if (*line == name) return std::string();
    }
    return std::nullopt;
  }
  // The next line named one of `names`: its name and value (other lines are
  // kept), or nullopt when the output ends first.
  std::optional<std::pair<std::string, std::string>> NextOf(const std::vector<std::string>& names) {
    while (auto line = process_.ReadLine(kLineBound)) {
      Keep(*line);
      for (const auto& name : names) {
        if (line->starts_with(name + " ")) return std::pair{name, line->substr(name.size() + 1)};
        if (*line == name) return std::pair{name, std::string()};
      }
    }
    return std::nullopt;
  }
  // The companion binding the driver printed, decoded (empty when it did not).
  cspidentity::Binding Companion() const {
    cspidentity::Binding binding;
    auto encoded = base::FromHex(Value("companion-binding"));
    if (!encoded || cspwire::UnmarshalExact(*encoded, binding)) return cspidentity::Binding{};
    return binding;
  }
  bool Answer(bool allow) { return process_.WriteLine(allow ? "allow" : "deny"); }
  bool Command(std::string_view line) { return process_.WriteLine(line); }

  // "close", then the driver's exit status (-1 when it did not exit by itself).
  int Close() {
    process_.WriteLine("close");
    return process_.Wait(kLineBound);
  }
  // SIGKILLs the driver and reaps it.
  void Kill() { process_.Kill(); }
  // The driver's process id (0 when it did not start), for a test that
  // signals it from another thread than the one reading its lines; Kill
  // still reaps it.
  pid_t pid() const { return process_.pid(); }

  // Every line printed that was not asked for by name, in order.
  const std::vector<std::string>& Lines() const { return lines_; }
  // Everything read so far, for a failure's message.
  std::string output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all + process_.output();
  }

 private:
  static std::vector<std::string> Argv(const std::string& program, const std::string& root,
                                       const DriverCorePackage& core,
                                       const std::vector<std::string>& mode,
                                       const std::string& embedded) {
    std::vector<std::string> argv{program,
                                  root,
                                  "--core-manifest",
                                  core.manifest,
                                  "--core-manifest-sha256",
                                  core.manifestSHA256,
                                  "--core-run-root",
                                  core.runRoot};
    if (core.consentAtMS != 0) {
      argv.push_back("--consent-at-ms");
      argv.push_back(std::to_string(core.consentAtMS));
    }
    if (!embedded.empty()) {
      argv.push_back("--embedded");
      argv.push_back(embedded);
    }
    argv.insert(argv.end(), mode.begin(), mode.end());
    return argv;
  }
  void Keep(const std::string& line) {
    lines_.push_back(line);
    auto space = line.find(' ');
    if (space != std::string::npos) values_[line.substr(0, space)] = line.substr(space + 1);
  }

  PeerProcess process_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> lines_;
};

}  // namespace testkit
