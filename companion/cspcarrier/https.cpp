#include "companion/cspcarrier/https.h"

#include <algorithm>
#include <mutex>

#include "base/io.h"
#include "companion/cspcarrier/http_message.h"
#include "companion/cspcarrier/https_failure.h"

namespace cspcarrier {
namespace {

constexpr std::size_t kResponseHeadLimit = 8192;
// Interim (1xx) responses skipped before the final one; more fail the POST.
constexpr int kMaxInterimResponses = 8;
constexpr auto kResponseHeadWait = std::chrono::seconds(10);
constexpr std::string_view kOctetStream = "application/octet-stream";

// Moves a connection's deadlines into the past when a context ends, so that
// whatever blocks on it returns at once.
base::ContextCallback ExpireOnEnd(const base::Context& ctx, const std::shared_ptr<Conn>& conn) {
  if (!ctx.CanEnd()) return {};
  std::weak_ptr<Conn> weak = conn;
  return ctx.OnEnd([weak] {
    if (auto c = weak.lock()) c->SetDeadline(base::ContinuousTime::Min());
  });
}

// Reads the bytes an earlier head read past its end, then the connection.
class prefixedReader final : public base::Reader {
 public:
  prefixedReader(base::Bytes prefix, base::Reader& next)
      : prefix_(std::move(prefix)), next_(next) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (pos_ == prefix_.size()) return next_.Read(buf);
    std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::copy_n(prefix_.begin() + std::ptrdiff_t(pos_), n, buf.begin());
    pos_ += n;
    return {std::int64_t(n), {}};
  }
  // `read` (what a head read past its end) followed by what it left here.
  base::Bytes Unread(base::Bytes read) const {
    read.insert(read.end(), prefix_.begin() + std::ptrdiff_t(pos_), prefix_.end());
    return read;
  }

 private:
  base::Bytes prefix_;
  std::size_t pos_ = 0;
  base::Reader& next_;
};

// The final response head: interim 1xx responses before it are skipped. A
// 101 is final, as no upgrade was asked for.
base::Result<HTTPResponseHead> ReadFinalResponseHead(Conn& conn) {
  auto response = ReadHTTPResponseHead(conn, kResponseHeadLimit);
  for (int interim = 0;
       response && response->status >= 100 && response->status < 200 && response->status != 101;
       ++interim) {
    if (interim == kMaxInterimResponses) return base::Fail(ErrHTTPResponse);
    prefixedReader reader(std::move(response->rest), conn);
    response = ReadHTTPResponseHead(reader, kResponseHeadLimit);
    if (response) response->rest = reader.Unread(std::move(response->rest));
  }
  return response;
}

class registryConnection final : public Conn {
 public:
  registryConnection(const base::Context& ctx, std::unique_ptr<Conn> tls, std::string authority)
      : conn_(std::move(tls)), ctx_(ctx), authority_(std::move(authority)) {}

  ~registryConnection() override {
    ctxWatch_.Detach();
    base::Wipe(request_);
  }

  base::Error Configure(std::size_t maximumRequest, std::size_t responseBytes) {
    std::lock_guard g(mu_);
    if (closed_ || executed_ || configured_ || !request_.empty()) return ErrTransportUnavailable;
    maximumRequest_ = maximumRequest;
    responseBytes_ = responseBytes;
    configured_ = true;
    return {};
  }

  base::IOResult Write(base::ByteView data) override {
    std::lock_guard g(mu_);
    if (closed_ || executed_ || data.size() > maximumRequest_ - request_.size())
      return {0, ErrTransportUnavailable};
    request_.insert(request_.end(), data.begin(), data.end());
    return {std::int64_t(data.size()), {}};
  }

  base::IOResult Read(base::MutableByteView buf) override {
    if (buf.empty()) return {0, {}};
    std::lock_guard reader(readMu_);
    base::Bytes request;
    bool post = false;
    {
      std::lock_guard g(mu_);
      if (closed_) return {0, ErrConnClosed};
      if (!executed_) {
        executed_ = true;
        post = true;
        request.swap(request_);
      }
    }
    if (post) {
      base::Error err = Post(request);
      base::Wipe(request);
      std::lock_guard g(mu_);
      if (err) return {0, err};
      if (closed_) return {0, ErrConnClosed};
      responding_ = true;
    }
    if (!responding_) return {0, ErrTransportUnavailable};
    return ReadBody(buf);
  }

  base::Error Close() override {
    {
      std::lock_guard g(mu_);
      closed_ = true;
      base::Wipe(request_);
      request_.clear();
    }
    return conn_->Close();
  }

  base::Error CloseWrite() override { return ErrTransportUnavailable; }
  NetAddress LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddress RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }

 private:
  base::Error Post(base::ByteView body) {
    // The creation context governs the POST and the body after it.
    ctxWatch_ = ExpireOnEnd(ctx_, conn_);
    if (ctx_.Done()) return registryHTTPRoundTripFailure(ctx_, ctx_.Err(), false);
    std::string head = "POST /registry/ HTTP/1.1\r\nHost: " + authority_ +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    base::Bytes message = base::Concat({base::AsBytes(head), body});
    base::Error written = base::WriteAll(*conn_, message);
    base::Wipe(message);
    if (written) return registryHTTPRoundTripFailure(ctx_, written, false);

    auto [headCtx, cancel] =
        base::WithTimeout(ctx_, kResponseHeadWait, base::SystemContinuousClock());
    base::ContextCallback headWatch = ExpireOnEnd(headCtx, conn_);
    auto response = ReadFinalResponseHead(*conn_);
    bool headTimedOut = headCtx.Done();
    headWatch.Detach();
    cancel();
    if (!response) return registryHTTPRoundTripFailure(ctx_, response.error(), headTimedOut);
    // A head that arrived in time keeps the connection's own deadlines.
    if (headTimedOut) return registryHTTPRoundTripFailure(ctx_, ErrIOTimeout, true);

    if (response->status != 200) return RegistryHTTPFailure(kStageStatus);
    if (response->chunked ||
        response->contentLength != std::optional<std::uint64_t>(responseBytes_))
      return RegistryHTTPFailure(kStageLength);
    auto type = response->Values("Content-Type");
    if (type.empty() || type.front() != kOctetStream) return RegistryHTTPFailure(kStageType);
    for (std::string_view encoding : response->Values("Content-Encoding"))
      if (!encoding.empty()) return RegistryHTTPFailure(kStageEncoding);
    bodyRest_ = std::move(response->rest);
    bodyLeft_ = responseBytes_;
    return {};
  }

  base::IOResult ReadBody(base::MutableByteView buf) {
    if (bodyLeft_ == 0) return {0, base::ErrEOF};
    std::size_t want = std::min(buf.size(), bodyLeft_);
    if (bodyPos_ < bodyRest_.size()) {
      std::size_t n = std::min(want, bodyRest_.size() - bodyPos_);
      std::copy_n(bodyRest_.begin() + std::ptrdiff_t(bodyPos_), n, buf.begin());
      bodyPos_ += n;
      bodyLeft_ -= n;
      return {std::int64_t(n), {}};
    }
    base::IOResult r = conn_->Read(buf.first(want));
    if (r.n < 0 || std::size_t(r.n) > want) return {0, RegistryHTTPFailure(kStageBodyIO)};
    bodyLeft_ -= std::size_t(r.n);
    if (r.err) return {r.n, RegistryHTTPFailure(kStageBodyIO)};
    if (r.n == 0) return {0, RegistryHTTPFailure(kStageBodyIO)};
    return r;
  }

  std::shared_ptr<Conn> conn_;
  const base::Context ctx_;
  const std::string authority_;
  std::mutex readMu_;
  std::mutex mu_;            // inner
  base::Bytes request_;      // under mu_
  bool executed_ = false;    // under mu_
  bool closed_ = false;      // under mu_
  bool configured_ = false;  // under mu_
  bool responding_ = false;  // under mu_; the POST was accepted
  std::size_t maximumRequest_ = kRegistryDefaultMaximumRequest;
  std::size_t responseBytes_ = kRegistryDefaultResponseBytes;
  base::ContextCallback ctxWatch_;  // under readMu_
  base::Bytes bodyRest_;            // under readMu_
  std::size_t bodyPos_ = 0;
  std::size_t bodyLeft_ = 0;
};

}  // namespace

std::unique_ptr<Conn> HTTPSRegistry(const base::Context& ctx, std::unique_ptr<Conn> tls,
                                    std::string authority) {
  return std::make_unique<registryConnection>(ctx, std::move(tls), std::move(authority));
}

base::Error ConfigureRegistryExchange(Conn& conn, std::size_t maximumRequest,
                                      std::size_t responseBytes) {
  if (maximumRequest < 1 || maximumRequest > kRegistryMaximumRequestLimit ||
      (responseBytes != 8196 && responseBytes != 26628))
    return ErrTransportUnavailable;
  if (auto* registry = dynamic_cast<registryConnection*>(&conn))
    return registry->Configure(maximumRequest, responseBytes);
  return {};
}

}  // namespace cspcarrier
