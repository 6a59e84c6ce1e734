// The account HTTPS transport against a TLS server in the test that writes
// raw response bytes.
#include "companion/accountsignin/http_transport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/io.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

// The DER inside a PEM file's one block.
base::Bytes PEMBody(const std::string& pem) {
  std::string b64;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("-----")) b64 += line;
  return base::DecodeBase64Strict(b64, 8192).value_or(base::Bytes());
}

// Answers one connection once the request head has arrived, each part of the
// answer in a TLS record of its own: a part after the first reaches the
// client only after the head it follows has been read.
class RawAnswerServer {
 public:
  explicit RawAnswerServer(std::vector<std::string> answer) : answer_(std::move(answer)) {
    tls_.certificateDER = PEMBody(testing::ReadTestFile("issuer.pem"));
    tls_.privateKeyDER = base::SecretBytes(PEMBody(testing::ReadTestFile("issuer.key")));
    thread_ = std::thread([this] {
      auto tcp = listener_->Accept(base::Context::Background());
      if (!tcp) return;
      auto conn = cspcarrier::ServerTLS(std::move(*tcp), tls_);
      if (!conn) return;
      std::string head;
      std::uint8_t b;
      while (!head.ends_with("\r\n\r\n") && (*conn)->Read(base::MutableByteView(&b, 1)).n == 1)
        head.push_back(char(b));
      for (const std::string& part : answer_) (void)base::WriteAll(**conn, base::AsBytes(part));
      (*conn)->Close();
    });
  }
  ~RawAnswerServer() {
    listener_->Close();
    thread_.join();
  }
  std::string URL() const {
    return "https://127.0.0.1:" + std::to_string(listener_->Addr().port) + "/x";
  }

 private:
  std::vector<std::string> answer_;
  cspcarrier::TLSServerConfig tls_;
  std::unique_ptr<cspcarrier::TCPListener> listener_ =
      ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  std::thread thread_;
};

TEST(HTTPSTransport, ABodyEndsAtItsDeclaredLength) {
  struct Row {
    const char* name;
    std::vector<std::string> answer;
    std::string body;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  const Row rows[] = {
      {"bytes past the length", {head + "{}garbage"}, "{}"},
      {"the body after the head, with bytes past the length", {head, "{}garbage"}, "{}"},
      {"the body after the head in two parts", {head, "{", "}garbage"}, "{}"},
      {"no length: to the end",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}"},
       "{\"a\":1}"},
      {"no length, the body after the head",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "{\"a\":1}"},
       "{\"a\":1}"},
  };
  for (const Row& row : rows) {
    RawAnswerServer server(row.answer);
    HTTPSSettings settings;
    settings.systemRoots = false;
    std::string der = testing::ReadTestFile("ca.der");
    settings.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    HTTPSTransport transport(settings);
    HTTPRequest request;
    request.method = "GET";
    request.url = server.URL();
    auto got = transport.RoundTrip(base::Context::Background(), std::move(request));
    ASSERT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
    EXPECT_EQ(got->status, 200u) << row.name;
    EXPECT_EQ(base::AsString(got->body.view()), row.body) << row.name;
    EXPECT_FALSE(got->truncated) << row.name;
  }
}

}  // namespace
}  // namespace accountsignin
