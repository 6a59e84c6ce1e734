// FakeLoginHostBindings: the Login host's bindings for tests (tests only).
//
// Made plain, every login is allowed without asking and counted; channels
// run with NoLocalAccess, or with a reader of a configured local session; no
// customer runtime, lease or receipt; NoActionPolicy. Made with Counting(),
// the real bindings (or the ones given) decide and serve the channels, and
// the fake only counts their decisions and keeps each refusal's error (the
// login runtime reports a refused consent by its own fixed text).
//
//   auto bindings = std::make_shared<testkit::FakeLoginHostBindings>();
//   auto host = TESTKIT_MUST(cspcompanionruntime::NewLoginApplicationHost(runtime, config,
//   bindings));
//   ... bindings->Allowed() == 1
//   auto real = testkit::FakeLoginHostBindings::Counting();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"

namespace cspcustomeraccess {
struct LocalSession;
}  // namespace cspcustomeraccess

namespace testkit {

class FakeLoginHostBindings final : public cspcompanionruntime::LoginHostBindings {
 public:
  FakeLoginHostBindings();
  // Channels answer local access questions with `session`.
  explicit FakeLoginHostBindings(cspcustomeraccess::LocalSession session);
  ~FakeLoginHostBindings() override;
  // Counts the decisions of `real`.
  static std::shared_ptr<FakeLoginHostBindings> Counting(
      std::shared_ptr<cspcompanionruntime::LoginHostBindings> real =
          cspcompanionruntime::NewLoginHostBindings());

  csploginruntime::LocalConsent consent(cspcompanionruntime::LoginApplicationHost& host,
                                        cspsessionhosts::LocalLoginConsent prompt,
                                        std::function<base::WallTime()> clock,
                                        const base::Context& ctx,
                                        std::shared_ptr<cspcarrier::Conn> connection) override;

  cspcompanionruntime::LoginHostHooks hooks(
      cspcompanionruntime::LoginApplicationHost& host) override;

  // How many consent callbacks were bound (one per run or Serve loop).
  int Consents() const;
  // How many logins the consent callbacks allowed.
  int Allowed() const;
  // The errors of the decisions that refused with one, in order (Counting).
  std::vector<base::Error> Errors() const;

 private:
  const std::unique_ptr<const cspcustomeraccess::LocalSession> session_;
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> real_;
  std::atomic<int> consents_{0};
  std::atomic<int> allowed_{0};
  mutable std::mutex mu_;
  std::vector<base::Error> errors_;
};

}  // namespace testkit
