// Fakes of the customer runtime owner and the local access reader, for tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "companion/cspapplicationruntime/customer.h"

namespace cspapplicationruntime::testing {

// A customer owner whose rights and agent decision the test sets. Agent
// contexts are plain children of the parent that the test can end.
class FakeCustomerOwner : public CustomerRuntimeOwner {
 public:
  base::Result<CustomerRights> Snapshot() override {
    std::lock_guard lock(mu_);
    ++snapshots;
    if (snapshotErr) return base::Fail(snapshotErr);
    return rights;
  }
  base::Error RequireAgent() override {
    std::lock_guard lock(mu_);
    return agentErr;
  }
  base::Result<cspcustomeraccess::OwnedContext> AgentContext(const base::Context& parent) override {
    std::lock_guard lock(mu_);
    if (agentContextErr) return base::Fail(agentContextErr);
    auto child = base::WithCancel(parent);
    lastAgent = child.cancel;
    return cspcustomeraccess::OwnedContext{child.ctx, [this, c = child.cancel] {
                                             ++agentStops;
                                             c();
                                           }};
  }
  void SetAgentErr(base::Error err) {
    std::lock_guard lock(mu_);
    agentErr = std::move(err);
  }

  std::mutex mu_;
  CustomerRights rights;
  base::Error snapshotErr;
  base::Error agentErr;
  base::Error agentContextErr;
  base::CancelFunc lastAgent;
  std::atomic<int> snapshots{0};
  std::atomic<int> agentStops{0};
};

// A local access session the test may change at any time.
class FakeLocalAccess {
 public:
  FakeLocalAccess(bool agent, std::string media) {
    session_.Policy.Agent = agent;
    session_.Policy.Media = std::move(media);
    session_.ConnectionLabel = "ABCDE-23456";
  }
  cspcustomeraccess::LocalAccessReader Reader() {
    return [this]() -> base::Result<cspcustomeraccess::LocalSession> {
      std::lock_guard lock(mu_);
      ++reads_;
      readsChanged_.notify_all();
      if (err_) return base::Fail(err_);
      return session_;
    };
  }
  // Waits until the reader has been called at least n times in all.
  void WaitReads(int n) {
    std::unique_lock lock(mu_);
    readsChanged_.wait(lock, [&] { return reads_ >= n; });
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void Set(bool agent, std::string media) {
    std::lock_guard lock(mu_);
    session_.Policy.Agent = agent;
    session_.Policy.Media = std::move(media);
  }
  void SetLabel(std::string label) {
    std::lock_guard lock(mu_);
    session_.ConnectionLabel = std::move(label);
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::condition_variable readsChanged_;
  int reads_ = 0;
  cspcustomeraccess::LocalSession session_;
  base::Error err_;
};

}  // namespace cspapplicationruntime::testing
