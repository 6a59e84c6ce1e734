// MobileRoutedProductHost: the Login application host for controllers whose
// Login arrives through the phone's route. The Mobile-started product host
// opens it once on the Mobile product and hands it each connection (a stream
// carried by the phone) to run one Login on.
//
// Opening takes a local use of the product for the build only: the Login
// host on the Mobile route (at most 2 pending, 2 connections, the runtime's
// current time as its clock) and, when it carries the active product
// connection's post-join owner, that owner retained for the phone. A refused
// retention closes the Login host again. While the routed host is open the
// owner stays retained, so closing the product connection's owner waits for
// the phone's release; the routed host holds no use of the product.
//
// RunStreamObserved puts the owner stream ID into the Login's context under
// mobileOwnerStreamContextKey, where the Login host reads it when it binds
// the session's local access (which lets a later media handover name this
// stream). Every Login runs with a 180 s login timeout.
//
// Close runs once: the Login host's runtime part closed (its connections
// closed and awaited) and the owner released from the phone (a close put
// off meanwhile happens now). Logins may run on several tasks at once,
// within the Login host's limits; Close may come from any task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspapplication/media.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace cspcarrier {
class Conn;
}  // namespace cspcarrier

namespace linkapi {
class Caller;
}  // namespace linkapi

namespace cspcompanionruntime {
class LoginApplicationHost;
}  // namespace cspcompanionruntime

namespace cspsessionhosts {
class SessionHostRuntime;
}  // namespace cspsessionhosts

namespace csplocalpackage {

inline const base::FixedError ErrMobileRoutedProductUnavailable{
    "Mobile-routed Companion product unavailable"};
inline const base::FixedError ErrMobileRoutedReadinessObserverRequired{
    "Mobile-routed Companion readiness observer required"};
inline const base::FixedError ErrMobileRoutedOwnerStreamRejected{
    "Mobile-routed owner stream rejected"};
inline const base::FixedError ErrMobileRoutedLoginUnavailable{
    "Mobile-routed Companion Login unavailable"};

inline constexpr int kMobileRoutedMaximumPending = 2;
inline constexpr int kMobileRoutedMaximumConnections = 2;
inline constexpr std::chrono::seconds kMobileRoutedLoginTimeout{180};

class MobileCompanionProduct;
class companionPostJoinOwner;

struct MobileRoutedProductHostConfig {
  std::shared_ptr<linkapi::Caller> caller;  // required: serves committed channels
  std::string endpointID;                   // required
  base::Random* random = nullptr;
  cspapplication::MediaSignalHandler mediaSignal;  // optional
};

// The readiness observer of one Login (the application runtime's
// ReadinessObserver).
using MobileRoutedReadinessObserver = std::function<base::Error()>;

class MobileRoutedProductHost {
 public:
  MobileRoutedProductHost(const MobileRoutedProductHost&) = delete;
  MobileRoutedProductHost& operator=(const MobileRoutedProductHost&) = delete;
  // Closes the host when Close was not called.
  ~MobileRoutedProductHost();

  // One Login on `connection`. ErrMobileRoutedReadinessObserverRequired
  // without an observer; ErrMobileRoutedLoginUnavailable for an ended
  // context, no connection or no consent; the Login host's result otherwise.
  base::Error RunObserved(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                          cspsessionhosts::LocalLoginConsent consent,
                          MobileRoutedReadinessObserver observer);
  // RunObserved with the owner stream ID in the Login's context;
  // ErrMobileRoutedOwnerStreamRejected for an ID outside 1 to 128 of
  // [A-Za-z0-9._:-] beginning with a letter or digit, or no observer.
  base::Error RunStreamObserved(const base::Context& ctx,
                                std::shared_ptr<cspcarrier::Conn> connection,
                                std::string_view ownerStreamID,
                                cspsessionhosts::LocalLoginConsent consent,
                                MobileRoutedReadinessObserver observer);
  // Closes once; later calls do nothing.
  void Close();

 private:
  friend base::Result<std::shared_ptr<MobileRoutedProductHost>> OpenMobileRoutedProductHost(
      MobileCompanionProduct* product, MobileRoutedProductHostConfig config);
  MobileRoutedProductHost() = default;
  base::Error run(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                  cspsessionhosts::LocalLoginConsent consent,
                  MobileRoutedReadinessObserver observer);

  std::shared_ptr<cspcompanionruntime::LoginApplicationHost> host_;
  std::shared_ptr<companionPostJoinOwner> postJoin_;  // retained for the phone, or none
  std::function<base::WallTime()> now_;
  std::once_flag once_;
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime_;  // the Login host's registration
};

// Opens the routed host. ErrMobileRoutedProductUnavailable without a
// product, a caller or an endpoint ID, or when no local use of the product
// can be taken; the Login host build's errors and the retention's
// (ErrMobilePostJoinOwnerUnavailable) unchanged, with nothing left open.
base::Result<std::shared_ptr<MobileRoutedProductHost>> OpenMobileRoutedProductHost(
    MobileCompanionProduct* product, MobileRoutedProductHostConfig config);

}  // namespace csplocalpackage
