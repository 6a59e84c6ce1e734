// FakePostJoinOwner: a post-join owner for tests of the Login host's
// post-join sequence (tests only). The test hands it, per attachment, the
// connection the primary endpoint pairs with and, optionally, a published
// retry connection (or an endpoint whose wait fails); it records how the
// sequence was finished.
//
//   auto owner = std::make_shared<testkit::FakePostJoinOwner>();
//   owner->SetPrimary(attachment, companionEnd);
//   ... host->RunPostJoin(...) ...
//   owner->Finished() == std::vector<bool>{false}   // finished, not retired
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "companion/cspcompanionrecords/post_join_owner.h"

namespace testkit {

inline const base::FixedError ErrFakePairingFailed{"Companion primary Login pairing unavailable"};

class FakePostJoinOwner final : public cspcompanionrecords::PostJoinOwner {
 public:
  // An endpoint that yields `conn` once (a failed wait when null).
  class Waiting final : public cspcompanionrecords::productPostJoinWaiting {
   public:
    explicit Waiting(std::shared_ptr<cspcarrier::Conn> conn) : conn_(std::move(conn)) {}
    base::Result<std::shared_ptr<cspcarrier::Conn>> AwaitPaired(const base::Context&) override {
      if (!conn_) return base::Fail(ErrFakePairingFailed);
      return std::exchange(conn_, nullptr);
    }
    void Close() override { closed_ = true; }
    bool closed() const { return closed_; }

   private:
    std::shared_ptr<cspcarrier::Conn> conn_;
    bool closed_ = false;
  };

  void SetPrimary(const attachsupervisor::AttachmentID& id,
                  std::shared_ptr<cspcarrier::Conn> conn) {
    std::lock_guard lock(mu_);
    primary_[id.bytes()] = std::make_shared<Waiting>(std::move(conn));
  }
  void SetRetry(const attachsupervisor::AttachmentID& id, std::shared_ptr<cspcarrier::Conn> conn) {
    std::lock_guard lock(mu_);
    retry_[id.bytes()] = std::make_shared<Waiting>(std::move(conn));
  }

  void close() override {
    std::function<void()> observe;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      observe = onClose;
    }
    if (observe) observe();
  }
  // Called at each close, outside the owner's lock (a recording test sees
  // when the run lets go of the owner). Set before the owner is in use.
  std::function<void()> onClose;
  // The Registry client the owner reports (none by default).
  void SetRegistryClient(std::shared_ptr<cspregistryv2::Client> client) {
    std::lock_guard lock(mu_);
    registryClient_ = std::move(client);
  }
  std::shared_ptr<cspregistryv2::Client> registryClient() const override {
    std::lock_guard lock(mu_);
    return registryClient_;
  }
  base::Result<std::shared_ptr<cspcompanionrecords::productPostJoinWaiting>> takePrimaryWaiting(
      const attachsupervisor::AttachmentID& id) override {
    return take(primary_, id, cspcompanionrecords::ErrPrimaryWaitingUnavailable);
  }
  base::Result<std::shared_ptr<cspcompanionrecords::productPostJoinWaiting>>
  takePublishedStatus2Retry(const attachsupervisor::AttachmentID& id) override {
    return take(retry_, id, cspcompanionrecords::ErrStatus2RetryUnavailable);
  }
  base::Error finishPostJoinLogin(const attachsupervisor::AttachmentID&, bool retire) override {
    std::lock_guard lock(mu_);
    finished_.push_back(retire);
    return base::Error();
  }

  // The join's post-join enrolment: counts each opening, completion and
  // abort. The record handed out is `record` (an empty one by default,
  // which the enrolment exchange refuses as incomplete).
  base::Result<cspenrollflow::PostJoinEnrollment> enrollment(const attachsupervisor::AttachmentID&,
                                                             const cspidentity::Binding&,
                                                             const cspidentity::Binding&) override {
    std::lock_guard lock(mu_);
    ++enrollments_;
    return record_;
  }
  base::Error completeEnrollment(const attachsupervisor::AttachmentID&) override {
    std::lock_guard lock(mu_);
    ++completions_;
    return base::Error();
  }
  void abortEnrollment(const attachsupervisor::AttachmentID&) override {
    std::lock_guard lock(mu_);
    ++aborts_;
  }
  void SetEnrollmentRecord(cspenrollflow::PostJoinEnrollment record) {
    std::lock_guard lock(mu_);
    record_ = std::move(record);
  }
  int Enrollments() const {
    std::lock_guard lock(mu_);
    return enrollments_;
  }
  int Completions() const {
    std::lock_guard lock(mu_);
    return completions_;
  }
  int Aborts() const {
    std::lock_guard lock(mu_);
    return aborts_;
  }

  // The `retire` flag of every finish, in order.
  std::vector<bool> Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Every endpoint handed out, in order.
  std::vector<std::shared_ptr<Waiting>> Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  using Table = std::map<attachsupervisor::AttachmentID::Array, std::shared_ptr<Waiting>>;
  base::Result<std::shared_ptr<cspcompanionrecords::productPostJoinWaiting>> take(
      Table& table, const attachsupervisor::AttachmentID& id, const base::Error& none) {
    std::lock_guard lock(mu_);
    auto it = table.find(id.bytes());
    if (it == table.end()) return base::Fail(none);
    auto w = std::move(it->second);
    table.erase(it);
    taken_.push_back(w);
    return std::shared_ptr<cspcompanionrecords::productPostJoinWaiting>(w);
  }

  mutable std::mutex mu_;
  Table primary_;
  Table retry_;
  std::vector<bool> finished_;
  std::vector<std::shared_ptr<Waiting>> taken_;
  bool closed_ = false;
  std::shared_ptr<cspregistryv2::Client> registryClient_;
  cspenrollflow::PostJoinEnrollment record_;
  int enrollments_ = 0;
  int completions_ = 0;
  int aborts_ = 0;
};

}  // namespace testkit
