// The native caller as the companion's session registry is to a Login host
// (tests only): it learns the committed channel's session when the host
// binds it, then hands the calls to testkit's fake core caller under that
// session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "companion/cspapplicationruntime/native_session.h"
#include "companion/linkapi/call.h"
#include "testkit/fake_native_caller.h"

namespace cspcompanionrecords::testing {

class BoundNativeCaller : public linkapi::Caller,
                          public cspapplicationruntime::nativeSessionBinder {
 public:
  explicit BoundNativeCaller(std::shared_ptr<testkit::FakeNativeCaller> native)
      : native_(std::move(native)) {}
  base::Error BindNativeSession(
      const cspapplicationruntime::NativeSessionBinding& binding) override {
    if (BindError) return BindError;
    auto values = binding.LocalValues();
    if (!values) return values.error();
    std::lock_guard lock(native_->Mu);
    native_->SessionID = values->SessionID;
    return base::Error();
  }
  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override {
    return native_->Call(ctx, requestID, category, deadline, request);
  }
  base::Error BindError;  // none: the binding is taken; set before the login

 private:
  std::shared_ptr<testkit::FakeNativeCaller> native_;
};

}  // namespace cspcompanionrecords::testing
