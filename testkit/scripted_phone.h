// A scripted phone: the ControlTransport of tests. It records every message
// it is sent and answers each with what the test's script returns. A script
// may block (for example until the call's context ends, to stand for a phone
// that never answers); the phone then signals that it was reached.
//
// Test-only; production code never carries consent messages over anything but
// an authenticated channel to the phone's owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspstartbridge/messages.h"
#include "companion/cspstartbridge/transport.h"
#include "companion/cspwire/json.h"

namespace testkit {

class ScriptedPhone final : public cspstartbridge::ControlTransport {
 public:
  using Script =
      std::function<base::Result<std::string>(const base::Context&, std::string_view message)>;

  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  base::Result<std::string> DispatchControl(const base::Context& ctx,
                                            std::string_view message) override {
    Script s;
    {
      std::lock_guard lock(mu_);
      messages_.emplace_back(message);
      s = script_;
    }
    cv_.notify_all();
    if (!s) return base::Fail("scripted phone has no script");
    return s(ctx, message);
  }

  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits until `n` messages have arrived.
  void WaitForMessages(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return messages_.size() >= n; });
  }

  // Blocks until the call's context ends, then fails with its error.
  static base::Result<std::string> Hang(const base::Context& ctx) {
    while (!ctx.WaitFor(std::chrono::hours(1))) {
    }
    return base::Fail(ctx.Err());
  }

  // The type and the two correlation members of a message we were sent.
  struct Seen {
    std::string Type, OperationRef, AttemptNonce, EffectiveDigest, Code;
    static constexpr auto JSONFields() {
      using cspwire::JSONMember;
      return cspwire::JSONMembers(
          JSONMember<&Seen::Type>("type"), JSONMember<&Seen::OperationRef>("operation_ref"),
          JSONMember<&Seen::AttemptNonce>("attempt_nonce"),
          JSONMember<&Seen::EffectiveDigest>("effective_digest"), JSONMember<&Seen::Code>("code"));
    }
  };
  static Seen Read(std::string_view message) {
    std::map<std::string, cspwire::JSONRaw> all;
    Seen s;
    if (cspwire::DecodeJSONObject(message, cspstartbridge::kMaxControlBytes, all)) return s;
    for (const char* name :
         {"type", "operation_ref", "attempt_nonce", "effective_digest", "code"}) {
      auto it = all.find(name);
      if (it == all.end()) continue;
      std::string one = std::string("{\"") + name + "\":" + it->second.Text + "}";
      (void)cspwire::DecodeJSONObject(one, cspstartbridge::kMaxControlBytes, s);
    }
    return s;
  }

  // An approval of `prompt` with `effective`, digest computed over them.
  static std::string Approve(std::string_view prompt, const cspstartbridge::Options& effective) {
    const Seen p = Read(prompt);
    cspstartbridge::Decision d;
    d.Version = 1;
    d.Type = std::string(cspstartbridge::kTypeDecision);
    d.OperationRef = p.OperationRef;
    d.AttemptNonce = p.AttemptNonce;
    d.Outcome = std::string(cspstartbridge::kOutcomeApproved);
    d.Effective = cspwire::JSONRaw{cspstartbridge::encodeOptions(effective)};
    d.EffectiveDigest = cspstartbridge::effectiveOptionsDigest(effective);
    return cspstartbridge::encode(d).value_or("");
  }
  // An approval of `prompt` with the options it requested, unchanged.
  static std::string ApproveAsRequested(std::string_view prompt) {
    std::map<std::string, cspwire::JSONRaw> all;
    cspstartbridge::Options requested;
    if (cspwire::DecodeJSONObject(prompt, cspstartbridge::kMaxControlBytes, all)) return "";
    auto it = all.find("requested");
    if (it == all.end() || cspstartbridge::decodeStrict(it->second.Text, requested)) return "";
    return Approve(prompt, requested);
  }
  // A terminal decision ("denied", "expired", "cancelled") of `prompt`.
  static std::string Decide(std::string_view prompt, std::string_view outcome,
                            std::string_view code = {}) {
    const Seen p = Read(prompt);
    cspstartbridge::Decision d;
    d.Version = 1;
    d.Type = std::string(cspstartbridge::kTypeDecision);
    d.OperationRef = p.OperationRef;
    d.AttemptNonce = p.AttemptNonce;
    d.Outcome = std::string(outcome);
    d.Code = std::string(code);
    return cspstartbridge::encode(d).value_or("");
  }
  // The result of `commit`: accepted without a code, refused with one.
  static std::string Result(std::string_view commit, std::string_view code = {}) {
    const Seen c = Read(commit);
    cspstartbridge::CommitResult r;
    r.Version = 1;
    r.Type = std::string(cspstartbridge::kTypeCommitResult);
    r.OperationRef = c.OperationRef;
    r.AttemptNonce = c.AttemptNonce;
    r.EffectiveDigest = c.EffectiveDigest;
    r.Accepted = code.empty();
    r.Code = std::string(code);
    return cspstartbridge::encode(r).value_or("");
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<std::string> messages_;
};

}  // namespace testkit
