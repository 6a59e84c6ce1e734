// Freed memory holds nothing of a request once it has been served: not the
// bytes read from the connection, not the parser's fields and body, not the
// Request the handler was given, whether the request carried its secret in
// a field or in its body, was kept alive or refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "companion/cspcarrier/tcp.h"
#include "companion/rawendpoint/http_server.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace rawendpoint {
namespace {

// A marker new to each case, so that no block an earlier case freed holding
// its own marker is seen again; written without temporaries, as are the
// inputs holding it, so that the test frees no copy of it itself.
std::string NewMarker() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string marker;
  marker.reserve(48);
  marker += "MarkerOfABearerSecret-";
  for (int i = 0; i < 20; ++i) marker += kHex[random() % 16];
  return marker;
}

bool Holds(const Request& r, const std::string& marker) {
  for (const auto& [name, value] : r.fields)
    if (value.find(marker) != std::string::npos) return true;
  return r.body.find(marker) != std::string::npos;
}

// Serves `input` (written whole, then the write side shut) on one end of a
// socket pair while freed memory is watched for the marker. Returns the
// number of freed blocks that still held it; `handled` counts the requests
// whose handler saw the marker.
std::size_t ServeWatched(const std::string& input, const std::string& marker, bool replyForm,
                         int& handled, std::string& replies) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0])));
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  ::shutdown(fds[1], SHUT_WR);
  handled = 0;
  std::size_t unwiped = 0;
  {
    testkit::FreedMemoryWatch watch(base::AsBytes(marker));
    if (replyForm) {
      ReplyHandler handler = [&](const Exchange& x, Request& r, ReplyWriter& w) {
        // The body as a handler reads it, into a buffer that never grows,
        // wiped once looked at.
        std::string body(1 << 16, '\0');
        std::size_t got = 0;
        // A handler that refuses on the head leaves the body unread.
        for (base::IOResult read;
             r.target != "/unread" &&
             (read = x.body->Read(base::MutableByteView(
                  reinterpret_cast<std::uint8_t*>(body.data()) + got, body.size() - got)))
                     .n > 0;)
          got += std::size_t(read.n);
        handled += Holds(r, marker) ||
                   std::string_view(body.data(), got).find(marker) != std::string_view::npos;
        base::Wipe(
            base::MutableByteView(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
        Response ok;
        ok.body = "ok";
        (void)w.Reply(ok);
      };
      ServeHTTPConnection(*conn, handler, {}, Exchange{});
    } else {
      Handler handler = [&](const Request& r, Response& out) {
        handled += Holds(r, marker);
        out.body = "ok";
      };
      ServeHTTPConnection(*conn, handler, {});
    }
    conn->Close();
    watch.Stop();
    unwiped = watch.Unwiped();
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) replies.append(buf, std::size_t(n));
  ::close(fds[1]);
  return unwiped;
}

std::string Hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

TEST(HTTPServerWipe, NothingOfAServedRequestStaysInFreedMemory) {
  // Bodies larger than one read, so the read-ahead and the body grow.
  const std::string padding(6000, 'p');
  const std::string_view next = "GET /next HTTP/1.1\r\nHost: raw.test\r\n\r\n";
  auto body = [&](std::string& in, const std::string& marker) {
    in += "{\"secret\":\"";
    in += padding;
    in += marker;
    in += "\"}";
  };
  std::string probe;  // every marker has the same length
  body(probe, NewMarker());
  const std::size_t bodySize = probe.size();
  using Input = std::function<void(std::string&, const std::string&)>;
  struct Case {
    const char* what;
    Input input;
    int handled;         // requests that carried the marker to the handler
    std::string status;  // of the first reply
    int replies;         // the kept-alive request is answered too
    // A reply handler leaves the body unread: it sees no marker, and the
    // connection closes after its reply.
    bool unread = false;
  };
  const Case cases[] = {
      {"a credential field, then a kept-alive request",
       [&](std::string& in, const std::string& marker) {
         in += "GET /v1/discovery HTTP/1.1\r\nHost: raw.test\r\nAuthorization: QS-Curl ";
         in += marker;
         in += "\r\n\r\n";
         in += next;
       },
       1, "HTTP/1.1 200 OK\r\n", 2},
      {"a body with a length, then a kept-alive request",
       [&](std::string& in, const std::string& marker) {
         in += "POST /v1/curl/redeem HTTP/1.1\r\nHost: raw.test\r\n";
         in += "Content-Type: application/json\r\nContent-Length: ";
         in += std::to_string(bodySize);
         in += "\r\n\r\n";
         body(in, marker);
         in += next;
       },
       1, "HTTP/1.1 200 OK\r\n", 2},
      {"a chunked body",
       [&](std::string& in, const std::string& marker) {
         in += "POST /v1/curl/redeem HTTP/1.1\r\nHost: raw.test\r\n";
         in += "Transfer-Encoding: chunked\r\n\r\n1000\r\n";
         in += std::string_view(padding).substr(0, 4096);
         in += "\r\n";
         in += Hex(bodySize);
         in += "\r\n";
         body(in, marker);
         in += "\r\n0\r\n\r\n";
       },
       1, "HTTP/1.1 200 OK\r\n", 1},
      {"a body the reply handler leaves unread",
       [&](std::string& in, const std::string& marker) {
         in += "POST /unread HTTP/1.1\r\nHost: raw.test\r\nContent-Length: ";
         in += std::to_string(bodySize);
         in += "\r\n\r\n";
         body(in, marker);
         in += next;
       },
       1, "HTTP/1.1 200 OK\r\n", 2, true},
      {"a refused head",
       [&](std::string& in, const std::string& marker) {
         in += "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nAuthorization: QS-Curl ";
         in += marker;
         in += "\r\n\r\n";
       },
       0, "HTTP/1.1 400 Bad Request\r\n", 1},
  };
  for (const Case& c : cases) {
    for (bool replyForm : {true, false}) {
      const bool unread = c.unread && replyForm;
      const int handledWanted = unread ? 0 : c.handled;
      const int repliesWanted = unread ? 1 : c.replies;
      SCOPED_TRACE(std::string(c.what) + (replyForm ? ", reply handler" : ", handler"));
      const std::string marker = NewMarker();
      std::string input;
      input.reserve(16384);
      c.input(input, marker);
      int handled = 0;
      std::string replies;
      EXPECT_EQ(ServeWatched(input, marker, replyForm, handled, replies), 0u);
      EXPECT_TRUE(replies.starts_with(c.status)) << replies;
      EXPECT_EQ(replies.find(marker), std::string::npos);
      EXPECT_EQ(handled, handledWanted);
      int answered = 0;
      for (std::size_t at = 0; (at = replies.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
        ++answered;
      EXPECT_EQ(answered, repliesWanted) << replies;
    }
  }
}

}  // namespace
}  // namespace rawendpoint
