// localCalibrationOwner: starts and stops the packaged calibration script for
// one product run, and never lets it run beside a packaged core.
//
// The calibration runs the packaged interpreter (the verified "python" role,
// an absolute path) with the packaged script
// "calibration/quorvel-stack-calibration-linux.py"; the model
// "calibration/calibration-pattern-v2.json" and a fresh state file go to it in
// QS_CALIBRATION_MODEL and QS_CALIBRATION_STATE. Both packaged files must be
// "file" entries of the manifest, resolved inside the manifest's directory;
// the package is verified again, and the manifest's digest compared, before
// every start. The process starts through the child-process layer: its own
// process group, input /dev/null, output and error discarded, the companion's
// environment plus the two variables. Stopping kills the group.
//
// States: idle (no process), running (process, done open), exited (process,
// done closed), closed. C (toggle) moves idle or exited (cleaned up first) to
// running and running to idle; a starting core (beginCore) moves running to
// idle; Close moves every state to closed and idle. The state directory
// ("local-calibration-" + random, 0700, in the run root, holding "state.json",
// 0600) exists exactly while a run is prepared, running or exited and not yet
// cleaned up. Every failure is ErrCalibrationUnavailable; a refused toggle
// leaves the owner as it was.
//
// Concurrency: one mutex over everything, held for the whole of toggle,
// beginCore, endCore and Close, including the wait of at most 3 s for a
// killed process. A watcher task per process only waits for its exit and
// closes done.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/product_console.h"
#include "companion/internal/platform/child_process.h"

namespace productconsole {

inline const base::FixedError ErrCalibrationUnavailable{"local calibration unavailable"};

inline constexpr std::string_view kCalibrationScript =
    "calibration/quorvel-stack-calibration-linux.py";
inline constexpr std::string_view kCalibrationModel = "calibration/calibration-pattern-v2.json";
inline constexpr std::string_view kCalibrationStateFile = "state.json";
inline constexpr std::string_view kCalibrationStateJSON =
    R"({"generation":0,"revision":"QS-CAL-2","rows":{}})";

// A started calibration process.
class localCalibrationProcess {
 public:
  virtual ~localCalibrationProcess() = default;
  // Kills the process group.
  virtual void Kill() = 0;
  // Waits for the process to exit (and reaps it).
  virtual base::Error Wait() = 0;
};

// Starts `spec` through the child-process layer.
base::Result<std::unique_ptr<localCalibrationProcess>> localCalibrationExec(
    const platform::ChildSpec& spec);

class localCalibrationOwner final : public nativesession::localCalibrationOwner {
 public:
  using Starter = std::function<base::Result<std::unique_ptr<localCalibrationProcess>>(
      const platform::ChildSpec&)>;

  ~localCalibrationOwner() override;  // Close()

  // Starts or stops the calibration.
  base::Error toggle(const base::Context& ctx);
  // A core is starting: stops a running calibration first; refused after Close.
  base::Error beginCore(const void* core) override;
  // A core ended.
  void endCore(const void* core) override;
  // Stops a running calibration and refuses every later run.
  base::Error Close();

 private:
  friend base::Result<std::shared_ptr<localCalibrationOwner>> newLocalCalibrationOwner(
      std::string_view runRoot, std::string_view manifestPath, std::string_view expectedDigest,
      Starter start);
  localCalibrationOwner(nativepackage::VerifiedProductNativePackage binding, std::string runRoot,
                        Starter start)
      : binding_(std::move(binding)), runRoot_(std::move(runRoot)), start_(std::move(start)) {}

  struct command {
    std::string python, script, model;
  };
  base::Result<command> commandLocked();
  base::Error stopLocked();
  base::Error removeStateLocked();
  bool runningLocked() const;

  std::mutex mu_;
  const nativepackage::VerifiedProductNativePackage binding_;
  const std::string runRoot_;
  const Starter start_;
  std::shared_ptr<localCalibrationProcess> process_;
  std::shared_ptr<base::Signal> done_;
  std::thread watcher_;
  std::string stateRoot_;
  bool closed_ = false;
  std::set<const void*> cores_;  // the native callers whose core runs
};

// Checks that `runRoot` is a private directory and verifies the package;
// ErrCalibrationUnavailable for either failure. An empty `start` starts
// through localCalibrationExec.
base::Result<std::shared_ptr<localCalibrationOwner>> newLocalCalibrationOwner(
    std::string_view runRoot, std::string_view manifestPath, std::string_view expectedDigest,
    localCalibrationOwner::Starter start = {});

}  // namespace productconsole
