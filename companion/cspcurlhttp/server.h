// The pinned-curl HTTPS front: the request handler through which a stock
// curl, pinning this computer's SPKI hash, redeems a descriptor for a bearer
// and then reaches the agent operation API with it.
//
// New proves that the TLS identity the front will be served with is the one
// its curl binding names, so a published recipe never pins a key we do not
// show. ServeHTTP is a rawendpoint::ReplyHandler (Handler() binds it): it
// sets the no-store headers first, answers 503 once the server is closed and
// 426 below TLS 1.2, and routes
//
//   POST /v1/curl/redeem      descriptor in, "Authorization: QS-Curl <token>\n"
//                             out after the local person approved (201)
//   GET  /v1/discovery        with the bearer: the application's document
//   GET  /v1/catalogs/<id>    with the bearer: the application's document
//   POST /v1/calls            with the bearer: the application's call response
//
// Every other request is 404. A body is read from the layer (Exchange::body)
// only once its request has been judged on its head (for a call: the
// bearer, its attachment and its application too), and at most one byte
// past its bound (16384 for a descriptor, 60000 for a call). A
// redemption's local question runs under the request's context, which the
// layer ends when the client hangs up, linked to the server's lifecycle: a
// curl that gave up closes the question, and the redemption is revoked.
//
// Reply texts are fixed and carry no detail;
// why a request failed goes to the manager (as a revocation reason) and to
// the accumulated error that Close returns, never to the client or a log.
// Nothing here logs a header value or a body.
//
// Each redeemed attachment has one active application in the table:
//
//   built -> registered -> installed -> draining -> closing -> closed
//
// Installed applications serve requests (each holds a use) and bearer
// replies (each holds a delivery); closing one waits for both. Ways out of
// installed: the expiry timer, a failed request or delivery, a delivered
// completed "session_end" (revoked 500 ms after the flush, on the request's
// own task, or at once when the server closes), the supervisor's close, and
// Close of the server.
//
// Locks: the server's mu_ before an application's mu_; errMu_ is innermost
// and never held while calling out. The manager, the count callback, the
// registration release and an Application's Close are called with mu_
// released. Timers run on the timer service and hand their work (manager
// calls) to the shared workers.
//
// Usage sketch (the product curl host):
//
//   cspcurlhttp::Config c;
//   c.Manager = manager; c.Binding = binding; c.Identity = identity.Clone();
//   c.Consent = consent; c.Application = factory; c.Context = hostCtx;
//   auto server = cspcurlhttp::Server::New(std::move(c));
//   rawendpoint::DirectServer d; d.Identity = ...; d.Replies = (*server)->Handler();
//   d.Serve(ctx, listener);
//   base::Error background = (*server)->Close();
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "base/wall_time.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspcurlhttp/application.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/rawendpoint/http_server.h"
#include "companion/rawendpoint/identity.h"

namespace cspcurlhttp {

inline const base::FixedError ErrConfigRejected{"pinned Curl HTTP server configuration rejected"};
inline const base::FixedError ErrUnknownRequest{"unknown application request"};
inline const base::FixedError ErrResponseSize{"application response size rejected"};
inline const base::FixedError ErrResponseKind{"application response kind rejected"};

inline constexpr std::size_t kResponseLimit = 60000;
inline constexpr base::Duration kSessionEndDelay = std::chrono::milliseconds(500);

struct Config {
  std::shared_ptr<cspcurlruntime::Manager> Manager;  // required
  cspcurl::Binding Binding;                          // identifiers non-empty, boot not all zero
  rawendpoint::Identity Identity;                    // what the routes present; must match Binding
  LocalConsent Consent;                              // required
  ApplicationFactory Application;                    // required
  std::optional<base::Context> Context;    // required, live; parent of all the server starts
  const base::WallClock* Clock = nullptr;  // null: the system clock
  // Told the number of authorised applications whenever it changes.
  std::function<void(std::size_t)> AuthorizationStateChanged;
  base::TimerService* Timers = nullptr;  // null: the shared timers
};

// Request kinds of an authenticated request.
enum class Kind { kDiscovery, kCatalog, kCall };

class ServerTestPeer;
class activeApplication;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // ErrConfigRejected when a required input is missing, the context has
  // ended, the binding is incomplete or IdentityMatchesBinding fails.
  static base::Result<std::shared_ptr<Server>> New(Config config);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // One request, on its own task; may block while the local person decides.
  void ServeHTTP(const rawendpoint::Exchange& exchange, rawendpoint::Request& request,
                 rawendpoint::ReplyWriter& writer);
  // ServeHTTP bound to this server (which it keeps alive).
  rawendpoint::ReplyHandler Handler();

  // Closes for good: new requests get 503, every application is revoked
  // ("curl_server_closed") and closed once running requests have returned.
  // Returns every background failure recorded since New; a second call waits
  // for the first and returns the same.
  base::Error Close();

  // The accumulated background error so far.
  base::Error currentError() const;

 private:
  friend class activeApplication;
  friend class ServerTestPeer;
  explicit Server(Config config);

  base::WallTime now() const;
  cspcurl::Instant instant() const;
  void recordError(base::Error err);
  bool beginRequest();
  void reportAuthorizationState(std::size_t count);

  void redeem(const rawendpoint::Exchange& exchange, rawendpoint::Request& request, bool hasQuery,
              rawendpoint::ReplyWriter& writer);
  void authenticated(const rawendpoint::Exchange& exchange, const rawendpoint::Request& request,
                     bool hasQuery, Kind kind, const std::string& catalogID,
                     rawendpoint::ReplyWriter& writer);

  // Active applications.
  std::shared_ptr<activeApplication> newActiveApplication(std::shared_ptr<Application> app,
                                                          const cspcurl::AttachmentID& id);
  bool install(const std::shared_ptr<activeApplication>& a, base::WallTime expiry);
  std::pair<std::shared_ptr<activeApplication>, std::shared_ptr<Application>> acquire(
      const cspcurl::AttachmentID& id);
  std::shared_ptr<activeApplication> detachExpected(const activeApplication* expected,
                                                    const cspcurl::AttachmentID& id);
  void retire(std::string_view reason, const cspcurl::AttachmentID& id);
  std::shared_ptr<activeApplication> beginRetirement(const activeApplication* expected,
                                                     std::string_view reason,
                                                     const cspcurl::AttachmentID& id);
  std::shared_ptr<activeApplication> beginRetirementAfterDelivery(const activeApplication* expected,
                                                                  std::string_view reason,
                                                                  const cspcurl::AttachmentID& id);
  void expireAttachment(base::WallTime expiry, const cspcurl::AttachmentID& id);
  // Counts one bearer delivery on the current, usable entry of `id`.
  std::shared_ptr<activeApplication> beginDelivery(const cspcurl::AttachmentID& id);

  const std::shared_ptr<cspcurlruntime::Manager> manager_;
  const cspcurl::Binding binding_;
  const LocalConsent consent_;
  const ApplicationFactory application_;
  const base::Context operations_;
  const base::CancelableContext lifecycle_;
  const base::WallClock& clock_;
  const std::function<void(std::size_t)> authorizationStateChanged_;
  base::TimerService& timers_;

  mutable std::mutex mu_;
  std::map<cspcurl::AttachmentID, std::shared_ptr<activeApplication>> active_;
  std::size_t authorized_ = 0;
  bool closed_ = false;

  base::WaitGroup handlers_;
  base::WaitGroup expiry_;
  base::Signal closeDone_;

  mutable std::mutex errMu_;
  base::Error err_;
};

// The response checks: size, then the contract of its kind.
base::Error validateApplicationResponse(Kind kind, std::string_view response,
                                        std::string_view requestID);

// The top-level "state" member is the string "completed".
bool completedResponse(std::string_view response);

// The lenient, exact-end reading of credentials and descriptors: unknown
// members refused, names without regard to case, a later member wins,
// trailing text refused ("trailing JSON rejected").
template <typename T>
base::Error decodeStrict(std::string_view data, T& target);

// The bearer of the one "Authorization" line, or ErrBearerUnavailable with
// an all-empty bearer.
base::Result<cspcurl::AttachmentBearer> parseBearer(const rawendpoint::Request& request);

// The bearer as the token's JSON (members sorted by name, the shared writer's
// escapes).
std::string bearerJSON(const cspcurl::AttachmentBearer& bearer);

}  // namespace cspcurlhttp

#include "companion/cspwire/json.h"

namespace cspcurlhttp {
template <typename T>
base::Error decodeStrict(std::string_view data, T& target) {
  // The bound is the reader's one requirement; the callers have bounded the
  // input already.
  return cspwire::DecodeJSONObject(data, data.size() == 0 ? 1 : data.size(), target,
                                   cspwire::JSONRepeatedMember::kLaterWins);
}
}  // namespace cspcurlhttp
