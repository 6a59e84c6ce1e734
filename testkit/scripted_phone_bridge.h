// A start presenter that talks to a phone the test scripts (tests and
// benchmarks only): prompt -> decision, approval and start mark through the
// start service, commit -> commit result, an abort when the approval or the
// start mark is refused. It stands in for the consent bridge where a test
// needs the whole path from the agent to a settled request, not the bridge's
// wire messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspstartapi/service.h"
#include "companion/cspstartendpoint/presenter.h"
#include "companion/cspwire/cbor.h"

namespace testkit {

struct PhoneDecision {
  std::string Outcome;  // "approved", "denied", "expired", "cancelled"
  std::string Code;
  cspstartapi::Options Effective;
  std::string EffectiveDigest;  // set by the phone for an approval
};

struct PhoneCommitResult {
  bool Accepted = false;
  std::string Code;
  std::string EffectiveDigest;  // echoed
};

// The digest the scripted phone binds an approval with: SHA-256 of the
// options' deterministic encoding, unpadded base64url.
inline std::string ScriptedDigest(const cspstartapi::Options& o) {
  auto bytes = cspwire::Marshal(o);
  if (!bytes) return "";
  auto d = base::crypto::Sha256(*bytes);
  return base::EncodeBase64url(d);
}

class ScriptedPhoneBridge final : public cspstartendpoint::Presenter {
 public:
  using Clock = std::function<base::WallTime()>;
  ScriptedPhoneBridge(cspstartapi::Service& service, Clock now)
      : service_(service), now_(std::move(now)) {}

  // The phone's answers; run on the prompt loop's task.
  std::function<PhoneDecision(const cspstartapi::LocalPrompt&)> OnPrompt;
  std::function<PhoneCommitResult(const std::string& ref, const std::string& digest)> OnCommit;

  base::Result<cspstartapi::Record> Present(const base::Context&,
                                            const cspstartapi::LocalPrompt& prompt) override {
    record("prompt " + prompt.OperationRef);
    if (!OnPrompt) return base::Fail("phone silent");
    PhoneDecision d = OnPrompt(prompt);
    const std::string& ref = prompt.OperationRef;
    if (d.Outcome == "denied") return service_.DenyLocal(ref, d.Code, now_());
    if (d.Outcome != "approved") return service_.CancelLocal(ref, "USER_CANCELLED", now_());
    if (d.EffectiveDigest != ScriptedDigest(cspstartrequest::CanonicalOptions(d.Effective))) {
      return service_.CancelLocal(ref, "MOBILE_DECISION_REJECTED", now_());
    }
    auto approved = service_.ApproveLocal(ref, d.Effective, now_());
    if (!approved) {
      record("abort " + ref + " AUTHORIZATION_CHANGED");
      return approved;
    }
    auto starting = service_.MarkStartingLocal(ref, now_());
    if (!starting) {
      record("abort " + ref + " START_REVALIDATION_FAILED");
      (void)service_.CancelLocal(ref, "START_REVALIDATION_FAILED", now_());
      return starting;
    }
    record("commit " + ref + " " + d.EffectiveDigest);
    PhoneCommitResult c = OnCommit ? OnCommit(ref, d.EffectiveDigest) : PhoneCommitResult{};
    if (c.EffectiveDigest != d.EffectiveDigest) {
      return service_.OutcomeUnknownLocal(ref, "MOBILE_START_COMMIT_OUTCOME_UNKNOWN", now_());
    }
    if (c.Accepted) return starting;
    return service_.FailLocal(ref, c.Code, now_());
  }

  // "prompt op_…", "commit op_… digest", "abort op_… CODE", in order.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits (a watchdog bound, not a timing check) for at least `n` messages.
  bool AwaitMessages(std::size_t n, std::chrono::seconds watchdog = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, watchdog, [&] { return messages_.size() >= n; });
  }

 private:
  void record(std::string m) {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  cspstartapi::Service& service_;
  Clock now_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

}  // namespace testkit
