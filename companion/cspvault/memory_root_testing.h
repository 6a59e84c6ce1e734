// A vault root held in memory, for tests only: tests whose subject is what
// the store's callers write, over many commits, rather than the disk. Every
// publication takes effect at once and nothing is flushed, so thousands of
// commits take seconds; the store above it is the real one. The files outlive
// the stores opened over the root (one at a time, as its lock says): closing
// and opening again reads what was written, as a restart does.
//
//   auto io = std::make_shared<cspvault::MemoryRootIO>();
//   auto store = cspvault::createWithRootIO("/memory/vault", io, passphrase, now, {});
//   ... store->Close(); cspvault::openWithRootIO("/memory/vault", io, passphrase, {});
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/cspvault/format.h"
#include "companion/cspvault/root.h"
#include "companion/internal/platform/system_error.h"

namespace cspvault {

class MemoryRootIO : public vaultRootIO {
 public:
  base::Error initialize() override { return base::Error(); }
  base::Error validate() override { return base::Error(); }

  base::Result<std::unique_ptr<RootLock>> lock() override {
    std::lock_guard guard(lock_->mu);
    if (lock_->held) return base::Fail(ErrAlreadyLocked);
    lock_->held = true;
    return std::make_unique<Lock>(lock_);
  }

  base::Error publishImmutable(std::string_view directory, std::string_view name,
                               base::ByteView bytes) override {
    if (!Known(directory) || name.empty() || bytes.empty()) return ErrPublicationInputs;
    std::lock_guard guard(mu_);
    auto& files = dirs_[std::string(directory)];
    if (files.contains(std::string(name))) return platform::SystemFailure("renameat2", EEXIST);
    files.emplace(std::string(name), base::ToBytes(bytes));
    return base::Error();
  }

  base::Error replaceHead(std::string_view name, base::ByteView bytes) override {
    if (name != kHeadFileName || bytes.empty()) return ErrHeadPublicationInputs;
    std::lock_guard guard(mu_);
    dirs_[std::string(kHeadsDirectory)][std::string(name)] = base::ToBytes(bytes);
    return base::Error();
  }

  base::Result<base::Bytes> readRegular(std::string_view directory, std::string_view name,
                                        std::int64_t maxSize) override {
    if (!Known(directory) || name.empty() || maxSize <= 0) return base::Fail(ErrReadInputs);
    std::lock_guard guard(mu_);
    const base::Bytes* file = Find(directory, name);
    if (file == nullptr) return base::Fail(platform::SystemFailure("openat", ENOENT));
    if (file->empty() || static_cast<std::int64_t>(file->size()) > maxSize)
      return base::Fail(ErrFileSize);
    return *file;
  }

  base::Result<std::vector<std::string>> listRegular(std::string_view directory) override {
    if (!Known(directory)) return base::Fail(ErrReadInputs);
    std::lock_guard guard(mu_);
    std::vector<std::string> names;  // std::map keeps them sorted bytewise
    if (auto it = dirs_.find(std::string(directory)); it != dirs_.end())
      for (const auto& [name, bytes] : it->second) names.push_back(name);
    return names;
  }

  base::Error removeRegular(std::string_view directory, std::string_view name) override {
    if (!Known(directory) || name.empty()) return ErrRemovalInputs;
    std::lock_guard guard(mu_);
    auto it = dirs_.find(std::string(directory));
    if (it == dirs_.end() || it->second.erase(std::string(name)) == 0)
      return platform::SystemFailure("openat", ENOENT);
    return base::Error();
  }

  base::Error syncDirectory(std::string_view directory) override {
    return Known(directory) ? base::Error() : ErrReadInputs;
  }

 private:
  // Shared with the lock it hands out, which may outlive the root.
  struct LockState {
    std::mutex mu;
    bool held = false;
  };
  class Lock : public RootLock {
   public:
    explicit Lock(std::shared_ptr<LockState> state) : state_(std::move(state)) {}
    ~Lock() override { (void)Close(); }
    base::Error Close() override {
      if (state_) {
        std::lock_guard guard(state_->mu);
        state_->held = false;
        state_.reset();
      }
      return base::Error();
    }

   private:
    std::shared_ptr<LockState> state_;
  };

  static bool Known(std::string_view d) {
    return d.empty() || d == kRecordsDirectory || d == kManifestsDirectory || d == kHeadsDirectory;
  }
  const base::Bytes* Find(std::string_view directory, std::string_view name) const {
    auto dir = dirs_.find(std::string(directory));
    if (dir == dirs_.end()) return nullptr;
    auto file = dir->second.find(std::string(name));
    return file == dir->second.end() ? nullptr : &file->second;
  }

  std::shared_ptr<LockState> lock_ = std::make_shared<LockState>();
  std::mutex mu_;
  std::map<std::string, std::map<std::string, base::Bytes>> dirs_;
};

}  // namespace cspvault
