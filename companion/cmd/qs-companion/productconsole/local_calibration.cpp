#include "companion/cmd/qs-companion/productconsole/local_calibration.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "companion/cmd/qs-companion/nativepackage/manifest_internal.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"

extern char** environ;

namespace productconsole {

namespace {

constexpr auto kStopWait = std::chrono::seconds(3);
constexpr std::size_t kManifestLimit = 4u << 20;

class execProcess final : public localCalibrationProcess {
 public:
  explicit execProcess(std::unique_ptr<platform::Child> child) : child_(std::move(child)) {}
  void Kill() override { child_->KillGroup(); }
  base::Error Wait() override {
    auto exit = child_->Reap();
    return exit ? base::Error() : exit.error();
  }

 private:
  std::unique_ptr<platform::Child> child_;
};

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

base::Result<std::unique_ptr<localCalibrationProcess>> localCalibrationExec(
    const platform::ChildSpec& spec) {
  auto child = platform::StartChild(spec);
  if (!child) return base::Fail(child.error());
  return std::unique_ptr<localCalibrationProcess>(new execProcess(std::move(*child)));
}

base::Result<std::shared_ptr<localCalibrationOwner>> newLocalCalibrationOwner(
    std::string_view runRoot, std::string_view manifestPath, std::string_view expectedDigest,
    localCalibrationOwner::Starter start) {
  auto root = nativesession::privateProductRunRoot(runRoot);
  if (!root) return base::Fail(ErrCalibrationUnavailable);
  auto binding = nativepackage::verifyProductNativePackage(manifestPath, expectedDigest);
  if (!binding) return base::Fail(ErrCalibrationUnavailable);
  if (!start) start = localCalibrationExec;
  return std::shared_ptr<localCalibrationOwner>(
      new localCalibrationOwner(std::move(*binding), std::move(*root), std::move(start)));
}

localCalibrationOwner::~localCalibrationOwner() {
  Close();
  // A process that would not die in time still has its watcher; end both.
  std::lock_guard lock(mu_);
  if (process_) process_->Kill();
  if (watcher_.joinable()) watcher_.join();
}

bool localCalibrationOwner::runningLocked() const {
  return process_ != nullptr && !done_->Notified();
}

base::Result<localCalibrationOwner::command> localCalibrationOwner::commandLocked() {
  auto started = binding_.revalidate();
  if (!started) return base::Fail(ErrCalibrationUnavailable);
  auto bytes = nativepackage::readBoundedProductFile(binding_.manifestPath, kManifestLimit);
  if (!bytes) return base::Fail(ErrCalibrationUnavailable);
  bool digestMatches = nativepackage::productSHA256(bytes->view()) == binding_.expectedHash;
  base::Result<nativepackage::Manifest> manifest = base::Fail(ErrCalibrationUnavailable);
  if (digestMatches) {
    manifest = nativepackage::decodeManifest(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  bytes = base::Fail(ErrCalibrationUnavailable);  // wipes the manifest bytes
  if (!digestMatches || !manifest) return base::Fail(ErrCalibrationUnavailable);

  command cmd;
  cmd.python = started->python;
  if (cmd.python.empty() || cmd.python[0] != '/') return base::Fail(ErrCalibrationUnavailable);
  const nativepackage::ManifestEntry* script = nullptr;
  const nativepackage::ManifestEntry* model = nullptr;
  for (const auto& entry : manifest->files) {
    if (script == nullptr && entry.path == kCalibrationScript) script = &entry;
    if (model == nullptr && entry.path == kCalibrationModel) model = &entry;
  }
  if (script == nullptr || model == nullptr || script->type != "file" || model->type != "file") {
    return base::Fail(ErrCalibrationUnavailable);
  }
  std::string root = directoryOf(binding_.manifestPath);
  auto scriptPath = nativepackage::productManifestPath(root, kCalibrationScript);
  auto modelPath = nativepackage::productManifestPath(root, kCalibrationModel);
  if (!scriptPath || !modelPath) return base::Fail(ErrCalibrationUnavailable);
  cmd.script = std::move(*scriptPath);
  cmd.model = std::move(*modelPath);
  return cmd;
}

base::Error localCalibrationOwner::removeStateLocked() {
  if (stateRoot_.empty()) return {};
  std::string file = stateRoot_ + "/" + std::string(kCalibrationStateFile);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return ErrCalibrationUnavailable;
  // A directory that still holds other files stays, and so does the record.
  if (::rmdir(stateRoot_.c_str()) != 0) return ErrCalibrationUnavailable;
  stateRoot_.clear();
  return {};
}

base::Error localCalibrationOwner::stopLocked() {
  if (runningLocked()) {
    process_->Kill();
    auto [waitCtx, cancel] =
        base::WithTimeout(base::Context::Background(), kStopWait, base::SystemContinuousClock());
    base::Error waited = done_->Wait(waitCtx);
    cancel();
    if (waited) return ErrCalibrationUnavailable;
  }
  if (watcher_.joinable()) watcher_.join();
  process_.reset();
  done_.reset();
  return removeStateLocked();
}

base::Error localCalibrationOwner::toggle(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_ || ctx.Done() || !cores_.empty()) return ErrCalibrationUnavailable;
  if (runningLocked()) return stopLocked();
  if (process_) {
    if (base::Error err = stopLocked()) return err;
  }
  auto cmd = commandLocked();
  if (!cmd) return cmd.error();

  // The state directory: a fresh owner-only directory in the private run root.
  if (!nativesession::privateProductRunRoot(runRoot_)) return ErrCalibrationUnavailable;
  std::string pattern = runRoot_ + "/local-calibration-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return ErrCalibrationUnavailable;
  stateRoot_ = pattern;
  std::string statePath = stateRoot_ + "/" + std::string(kCalibrationStateFile);
  std::string state(kCalibrationStateJSON);
  if (nativesession::writeExclusiveProductSession(statePath, state)) {
    removeStateLocked();
    return ErrCalibrationUnavailable;
  }

  platform::ChildSpec spec;
  spec.argv = {cmd->python, cmd->script};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QS_CALIBRATION_MODEL=") || entry.starts_with("QS_CALIBRATION_STATE=")) {
      continue;
    }
    spec.environment.emplace_back(entry);
  }
  spec.environment.push_back("QS_CALIBRATION_MODEL=" + cmd->model);
  spec.environment.push_back("QS_CALIBRATION_STATE=" + statePath);
  if (ctx.Done()) {
    removeStateLocked();
    return ErrCalibrationUnavailable;
  }
  auto process = start_(spec);
  if (!process) {
    removeStateLocked();
    return ErrCalibrationUnavailable;
  }
  process_ = std::shared_ptr<localCalibrationProcess>(std::move(*process));
  done_ = std::make_shared<base::Signal>();
  watcher_ = std::thread([process = process_, done = done_] {
    process->Wait();
    done->Notify();
  });
  if (ctx.Done()) {
    stopLocked();
    return ErrCalibrationUnavailable;
  }
  return {};
}

base::Error localCalibrationOwner::beginCore(const void* core) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrCalibrationUnavailable;
  cores_.insert(core);
  return stopLocked();
}

void localCalibrationOwner::endCore(const void* core) {
  std::lock_guard lock(mu_);
  cores_.erase(core);
}

base::Error localCalibrationOwner::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return stopLocked();
}

}  // namespace productconsole
