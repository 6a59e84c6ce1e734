// Shared pieces of the local consent tests: a packaged runtime holding the
// fake core (the graphical consent surface) and, when asked, the fake dialog
// renderer; a line reader that hands out typed lines; environment and time
// zone scopes. Only tests include this header.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_consent_dialog.h"

namespace productconsole::testing {

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets (or, for nullopt, removes) environment variables for one scope.
class EnvScope {
 public:
  explicit EnvScope(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets the process's time zone (TZ) for one scope and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) : env_({{"TZ", std::string(zone)}}) {}

 private:
  EnvScope env_;
};

// Hands out the typed lines in order (each as given, so a line without its
// line feed is the end of input before one), then the end of input.
class TypedAnswers final : public productLineReader {
 public:
  explicit TypedAnswers(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  productConsoleLine ReadString(char) override {
    if (reads_ >= lines_.size()) return {"", base::ErrEOF};
    std::string line = lines_[reads_++];
    const bool complete = !line.empty() && line.back() == '\n';
    return {std::move(line), complete ? base::Error() : base::ErrEOF};
  }
  std::size_t reads() const { return reads_; }

 private:
  std::vector<std::string> lines_;
  std::size_t reads_ = 0;
};

// A package with the fake core as its interpreter and its behaviour as the
// core file; with the fake dialog renderer unless `withDialog` is false.
class ConsentPackage {
 public:
  explicit ConsentPackage(bool withDialog = true) : withDialog_(withDialog) {}

  platform::ScratchDir dir;
  testkit::FakeConsentDialog dialog{dir.path(), QS_FAKE_CONSENT_DIALOG_PROGRAM};
  std::map<std::string, std::string> core;  // the fake core's consent behaviour

  std::string CoreRecord() const { return dir / "core-record"; }

  base::Error Write() {
    std::ifstream in(QS_FAKE_CORE_PROGRAM, std::ios::binary);
    dialog.tree.Program("python/bin/python3", std::string(std::istreambuf_iterator<char>(in), {}));
    std::string lines = "record=" + CoreRecord() + "\n";
    for (const auto& [name, value] : core) lines += name + "=" + value + "\n";
    dialog.tree.File("core/qs_core.py", lines);
    ::unlink(CoreRecord().c_str());
    return withDialog_ ? dialog.Write() : dialog.tree.Write();
  }

  base::Result<nativepackage::VerifiedProductNativePackage> Verified() const {
    return nativepackage::verifyProductNativePackage(dialog.tree.ManifestPath(),
                                                     dialog.tree.ManifestSHA256());
  }

 private:
  bool withDialog_;
};

}  // namespace productconsole::testing
