// The client tests' shared pieces: a trust holding one bundle, a scripted
// registry peer over socket pairs (one connection per dial, every byte it
// receives captured), and a fixture with manual wall and continuous clocks.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/cspcarrier/tcp.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/registry_execution_stage.h"
#include "companion/cspregistryv2/test_fixture.h"
#include "mediaworker/continuous/manual_clock.h"

namespace cspregistryv2 {

inline base::WallTime At(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
}

inline const base::Error ErrBundleNotCurrent = base::Error::Fixed("test bundle not current");

class fakeTrust : public clientTrust {
 public:
  explicit fakeTrust(cspidentity::RegistryTrustBundle bundle) : bundle_(std::move(bundle)) {}
  base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime) const override {
    std::lock_guard lock(mu_);
    return std::optional(bundle_);
  }
  base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                             base::WallTime now) const override {
    std::lock_guard lock(mu_);
    if (!(bundle == bundle_) || bundle.ValidateAt(now, 0)) return ErrBundleNotCurrent;
    return {};
  }
  void Set(cspidentity::RegistryTrustBundle bundle) {
    std::lock_guard lock(mu_);
    bundle_ = std::move(bundle);
  }

 private:
  mutable std::mutex mu_;
  cspidentity::RegistryTrustBundle bundle_;
};

// L ‖ the response padded to B bytes.
inline base::Bytes FrameResponse(base::ByteView body, base::ByteView signature, std::size_t B,
                                 std::optional<std::uint32_t> declared = std::nullopt) {
  ServiceResponse response{base::NullableBytes(body), base::NullableBytes(signature)};
  base::Bytes encoded = cspwire::Marshal(response).value();
  std::uint32_t L = declared.value_or(static_cast<std::uint32_t>(encoded.size()));
  base::Bytes out = {std::uint8_t(L >> 24), std::uint8_t(L >> 16), std::uint8_t(L >> 8),
                     std::uint8_t(L)};
  encoded.resize(B, 0xEE);  // padding may hold anything
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

// Serves every dialled connection on a thread of its own: reads the framed
// request, asks the script for the answer, writes it and ends its side.
class scriptedPeer {
 public:
  struct Seen {
    base::Bytes raw;  // every byte received before the client's end of stream
    std::optional<ServiceRequest> request;
  };
  // Bytes to answer a request with; nullopt stalls (reads on until the client
  // closes).
  using Script = std::function<std::optional<base::Bytes>(const ServiceRequest&)>;

  ~scriptedPeer() { Join(); }

  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  DialFunc Dial() {
    return [this](const base::Context&, const CheckFunc& check)
               -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
      if (check && check()) return base::Fail(base::Error::New("dial check failed"));
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return base::Fail("socketpair");
      dials_.fetch_add(1);
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd = fds[1]] { Serve(fd); });
      return cspcarrier::ConnFromSocket(platform::Fd(fds[0]));
    };
  }
  int Dials() const { return dials_.load(); }
  std::vector<Seen> Captured() {
    Join();
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Join() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    threads.clear();
  }

 private:
  static bool ReadExact(int fd, base::Bytes& into, std::size_t n) {
    while (n > 0) {
      std::uint8_t buf[4096];
      ssize_t r = ::read(fd, buf, std::min(n, sizeof buf));
      if (r <= 0) return false;
      into.insert(into.end(), buf, buf + r);
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void Drain(int fd, base::Bytes& into) {
    std::uint8_t buf[4096];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) into.insert(into.end(), buf, buf + r);
  }
  void Serve(int fd) {
    Seen seen;
    Script script;
    {
      std::lock_guard lock(mu_);
      script = script_;
    }
    if (ReadExact(fd, seen.raw, 90)) {
      std::size_t n = (std::size_t{seen.raw[86]} << 24) | (std::size_t{seen.raw[87]} << 16) |
                      (std::size_t{seen.raw[88]} << 8) | seen.raw[89];
      if (ReadExact(fd, seen.raw, n)) {
        auto parsed = ParseRequest(base::ByteView(seen.raw).subspan(90));
        if (parsed) seen.request = *parsed;
        std::optional<base::Bytes> answer;
        if (parsed && script) answer = script(*parsed);
        if (answer) {
          for (std::size_t off = 0; off < answer->size();) {
            ssize_t w = ::send(fd, answer->data() + off, answer->size() - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
          }
          ::shutdown(fd, SHUT_WR);
        }
      }
    }
    Drain(fd, seen.raw);
    ::close(fd);
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
  }

  std::mutex mu_;
  Script script_;
  std::vector<std::jthread> threads_;
  std::vector<Seen> seen_;
  std::atomic<int> dials_{0};
};

inline const base::Error ErrRefused = base::Error::Fixed("test gate refused");

class acceptingAuthority : public authenticatedClientAuthority {
 public:
  explicit acceptingAuthority(cspidentity::RegistryTrustBundle bundle) : bundle_(bundle) {}
  base::Error validateAt(base::WallTime) const override { return {}; }
  base::Error requireFresh(base::WallTime, std::int64_t) const override { return {}; }
  const cspidentity::RegistryTrustBundle& bundle() const override { return bundle_; }
  base::Error acceptsRendezvousProof(base::ByteView, std::string_view) const override {
    return {};
  }
  base::Error acceptsPostJoinProof(base::ByteView, std::string_view, base::WallTime,
                                   std::int64_t) const override {
    return {};
  }

 private:
  cspidentity::RegistryTrustBundle bundle_;
};

class scriptedGate : public AccountAdmissionWriteGate {
 public:
  enum class Mode { kAdmit, kRefuse, kWriteThenFail };
  explicit scriptedGate(Mode mode) : mode_(mode) {}
  base::Error UseForNewAdmission(const base::Context&, std::string_view grant, base::ByteView,
                                 const std::function<base::WallTime()>&,
                                 const std::function<base::Error()>& write) override {
    grant_ = std::string(grant);
    if (mode_ == Mode::kRefuse) return ErrRefused;
    base::Error err = write();
    return mode_ == Mode::kWriteThenFail ? ErrRefused : err;
  }
  std::string grant_;

 private:
  Mode mode_;
};

class ClientTest : public RegistryWireTest {
 protected:
  ClientTest()
      : bundle(trust.RegistryBundle(
            kAudience, 5,
            {trust.RegistryKey("registry-a", kAudience, kT0 - kDay, kT0 + 30 * kDay),
             trust.RegistryKey("registry-b", kAudience, kT0 - kDay, kT0 + 30 * kDay)})),
        registryTrust(std::make_shared<fakeTrust>(bundle)) {
    peer.SetScript([this](const ServiceRequest& r) { return Answer(r); });
  }

  ClientParts Parts() {
    ClientParts p;
    p.trust = registryTrust;
    p.dial = peer.Dial();
    p.random = &base::SystemRandom();
    p.wallClock = [this] { return wall.Now(); };
    p.continuous = mono;
    p.transport = {"", std::string(cspconnectioninfo::kPolicyLoopback)};
    return p;
  }
  std::shared_ptr<Client> NewClient() { return Client::New(Parts()); }

  // The registry's answer: `result` for "ok" (or per operation), signed by
  // `key`, bent by `bend`.
  std::function<base::Bytes(const ServiceRequest&)> resultFor = [this](const ServiceRequest& r) {
    if (r.Operation == kOpChallenge) {
      ChallengeRequest asked;
      EXPECT_FALSE(cspwire::UnmarshalExact(r.Payload, asked));
      IdentityChallenge c = trust.RegistryChallenge(kAudience, companion, asked.Action,
                                                    r.IssuedAtMS + 300000);
      c.Realm = asked.Realm;
      c.PublicID = asked.PublicID;
      return cspwire::Marshal(c).value();
    }
    if (r.Operation == kOpCommit) {
      SignedClaim claim;
      EXPECT_FALSE(cspwire::UnmarshalExact(r.Payload, claim));
      return cspwire::Marshal(claim.Binding).value();
    }
    if (r.Operation == kOpLookup) {
      SignedLookup lookup;
      EXPECT_FALSE(cspwire::UnmarshalExact(r.Payload, lookup));
      return cspwire::Marshal(lookup.Target).value();
    }
    return base::Bytes{0x01};
  };
  std::function<void(ServiceResponseBody&)> bend;
  std::string signer = "registry-a";

  std::optional<base::Bytes> Answer(const ServiceRequest& r) {
    ServiceResponseBody body = trust.RegistryAnswer(signer, r, resultFor(r));
    if (bend) bend(body);
    auto signed_ = trust.SignRegistryAnswer(signer, body);
    return FrameResponse(signed_.Body, signed_.Signature, *responseBlockForRequest(
                                                             cspwire::Marshal(r).value()));
  }

  base::Bytes ChallengePayload(std::string_view action = kActionRegister) {
    return cspwire::Marshal(ChallengeRequest{companion.Realm, std::string(action),
                                             companion.PublicID})
        .value();
  }
  std::shared_ptr<preparedRequest> Prepared(const std::shared_ptr<Client>& client) {
    return client->prepareWithAccount(kOpChallenge, ChallengePayload(), "", {}).value();
  }

  static std::string Stage(const base::Error& err) { return RegistryExecutionFailureStage(err); }
  static bool IsExecutionFailure(const base::Error& err) {
    return base::As<registryExecutionFailure>(err) != nullptr &&
           err.Message() == kServiceUnavailableText;
  }

  cspidentity::RegistryTrustBundle bundle;
  std::shared_ptr<fakeTrust> registryTrust;
  base::ManualWallClock wall{At(kT0 + 1000)};
  std::shared_ptr<continuous::ManualClock> mono =
      std::make_shared<continuous::ManualClock>(5'000'000'000);
  scriptedPeer peer;
};

}  // namespace cspregistryv2
