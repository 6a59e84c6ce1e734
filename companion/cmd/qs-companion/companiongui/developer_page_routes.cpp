// The developer page's requests: access checks, forms and the handlers of
// each route; the form actions are in developer_page_actions.cpp.
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "base/ct.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_exchange.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_writer.h"
#include "companion/cspwire/json_writer.h"

namespace companiongui {

std::string_view formValue(const pageFormFields& form, std::string_view name) {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return {};
}

namespace {

constexpr std::string_view kFormUnverified = "The local form could not be verified.";
constexpr std::string_view kUnauthorized = "local GUI authorization required";
constexpr std::string_view kBootstrapUnavailable = "local GUI bootstrap unavailable";
constexpr std::string_view kOriginRejected = "browser origin rejected";
constexpr std::string_view kSameOriginRequired = "local GUI same-origin request required";
constexpr std::string_view kNotFound = "404 page not found";
bool NameIs(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string_view> Field(const rawendpoint::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.fields)
    if (NameIs(k, name)) return std::string_view(v);
  return std::nullopt;
}

bool Equal(std::string_view a, std::string_view b) {
  return base::crypto::ConstantTimeEqual(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
      base::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// The first "qs_companion" value of the request's cookies.
std::optional<std::string_view> SessionCookie(const rawendpoint::Request& r) {
  for (const auto& [k, v] : r.fields) {
    if (!NameIs(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kDeveloperPageCookie) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

int Hex(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form component into `out` (which the caller wipes when it holds
// a secret); false for a malformed escape.
template <typename Out>
bool Unescape(base::ByteView in, Out& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<std::uint8_t>(hi * 16 + lo);
      i += 2;
    }
    out.push_back(c);
  }
  return true;
}

// A byte sink of fixed capacity in wiping storage.
struct secretSink {
  base::SecretBytes bytes;
  std::size_t used = 0;
  void push_back(std::uint8_t c) { bytes.data()[used++] = c; }
};

struct textSink {
  std::string text;
  void push_back(std::uint8_t c) { text.push_back(static_cast<char>(c)); }
};

}  // namespace

void companionGUI::ServeHTTP(const rawendpoint::Exchange& exchange, rawendpoint::Request& request,
                             rawendpoint::ReplyWriter& writer) {
  reply out;
  out.response.fields = {{"Cache-Control", "no-store"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "same-origin"},
                         {"X-Frame-Options", "DENY"}};
  handle(exchange, request, out);
  (void)writer.Reply(out.response);
  // A page may show a curl guide, which carries a bearer secret.
  htmlWriter::WipeAll(out.response.body);
  if (out.after) out.after();
}

namespace {

void Plain(rawendpoint::Response& r, unsigned status, std::string_view text) {
  r.status = status;
  r.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
}

void SetField(rawendpoint::Response& r, std::string_view name, std::string_view value) {
  for (auto& [k, v] : r.fields) {
    if (NameIs(k, name)) {
      v = value;
      return;
    }
  }
  r.fields.emplace_back(name, value);
}

}  // namespace

void companionGUI::handle(const rawendpoint::Exchange& exchange, rawendpoint::Request& request,
                          reply& out) {
  std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "GET" && path.starts_with("/bootstrap/")) {
    bootstrap(path, out);
    return;
  }
  std::string session, origin;
  {
    std::lock_guard lock(mu_);
    session = session_;
    origin = origin_;
  }
  auto cookie = SessionCookie(request);
  if (!cookie || !Equal(*cookie, session)) {
    Plain(out.response, 401, kUnauthorized);
    return;
  }
  if (request.method == "POST") {
    auto sent = Field(request, "Origin");
    if (!sent || origin.empty() || !Equal(*sent, origin)) {
      Plain(out.response, 403, kOriginRejected);
      return;
    }
  }
  route(request.method, path, request, exchange, out);
}

void companionGUI::bootstrap(std::string_view path, reply& out) {
  SetField(out.response, "Referrer-Policy", "no-referrer");
  std::string launcher, session;
  bool matched = false;
  {
    std::lock_guard lock(mu_);
    if (!nonce_.empty() && path.size() == 11 + nonce_.size() && Equal(path.substr(11), nonce_)) {
      nonce_.clear();
      launcher = std::exchange(launcher_, std::string());
      session = session_;
      matched = true;
    }
  }
  if (!matched) {
    Plain(out.response, 401, kBootstrapUnavailable);
    return;
  }
  out.response.fields.emplace_back("Set-Cookie", std::string(kDeveloperPageCookie) + "=" + session +
                                                     "; Path=/; HttpOnly; SameSite=Strict");
  if (!launcher.empty()) ::unlink(launcher.c_str());
  // A same-origin page rather than a redirect: a browser coming from the
  // file:// launcher is on a cross-site navigation and would not send the
  // Strict cookie on the redirect's follow-up.
  out.response.status = 200;
  out.response.fields.emplace_back("Content-Type", "text/html; charset=utf-8");
  out.response.fields.emplace_back("Content-Security-Policy", std::string(kDeveloperPageCSP));
  out.response.body = writeDeveloperBootstrapPage();
}

void companionGUI::route(const std::string& method, std::string_view path,
                         const rawendpoint::Request& request, const rawendpoint::Exchange& exchange,
                         reply& out) {
  if (method == "GET") {
    if (path == "/") return render(out, 200, {});
    if (path == "/product/status") return productStatus(request, out);
    if (path == "/product/status.js") {
      out.response.fields.emplace_back("Content-Type", "application/javascript; charset=utf-8");
      out.response.body = std::string(developerStatusScript());
      return;
    }
  } else if (method == "POST") {
    static const std::vector<std::string_view> kPosts = {
        "/unlock",       "/stop",           "/product/join",    "/product/login",
        "/product/park", "/product/resume", "/temporary/start", "/temporary/stop",
        "/curl/start",   "/curl/issue",     "/curl/consent",    "/curl/cooperative",
        "/curl/stop"};
    if (std::find(kPosts.begin(), kPosts.end(), path) != kPosts.end()) {
      form f;
      if (!readForm(exchange, f, out)) return;
      if (path == "/unlock") return unlock(f, out);
      if (path == "/stop") return stopLocal(out);
      if (path == "/product/join") return productDecision(f, true, out);
      if (path == "/product/login") return productDecision(f, false, out);
      if (path == "/product/park") return setProductParking(f, true, out);
      if (path == "/product/resume") return setProductParking(f, false, out);
      if (path == "/temporary/start") return startMode(f, true, out);
      if (path == "/temporary/stop") return stopMode(f, true, out);
      if (path == "/curl/start") return startMode(f, false, out);
      if (path == "/curl/stop") return stopMode(f, false, out);
      return curlAction(f, path.substr(6), out);
    }
  }
  Plain(out.response, 404, kNotFound);
}

bool companionGUI::readForm(const rawendpoint::Exchange& exchange, form& f, reply& out) {
  // One byte past the limit tells an oversized body from a full one.
  base::SecretBytes body(kDeveloperFormLimit + 1);
  std::size_t used = 0;
  bool ok = exchange.body != nullptr;
  while (ok && used < body.size()) {
    base::IOResult r = exchange.body->Read(body.mutable_view().subspan(used));
    used += static_cast<std::size_t>(r.n);
    if (base::Is(r.err, base::ErrEOF)) break;
    if (r.err) ok = false;
  }
  ok = ok && used <= kDeveloperFormLimit;
  base::ByteView rest = body.view().first(ok ? used : 0);
  bool seenPassphrase = false;
  while (ok && !rest.empty()) {
    std::size_t amp = 0;
    while (amp < rest.size() && rest[amp] != '&') ++amp;
    base::ByteView pair = rest.first(amp);
    rest = amp < rest.size() ? rest.subspan(amp + 1) : base::ByteView();
    if (pair.empty()) continue;
    for (std::uint8_t c : pair)
      if (c == ';') ok = false;
    if (!ok) break;
    std::size_t eq = 0;
    while (eq < pair.size() && pair[eq] != '=') ++eq;
    textSink name;
    if (!Unescape(pair.first(eq), name)) {
      ok = false;
      break;
    }
    base::ByteView rawValue = eq < pair.size() ? pair.subspan(eq + 1) : base::ByteView();
    if (name.text == "passphrase") {
      // Decoded straight into wiping storage; later values are checked and dropped.
      secretSink value{base::SecretBytes(rawValue.size()), 0};
      if (!Unescape(rawValue, value)) {
        ok = false;
        break;
      }
      if (!seenPassphrase) {
        f.passphrase = base::SecretBytes(value.bytes.view().first(value.used));
        seenPassphrase = true;
      }
      continue;
    }
    textSink value;
    if (!Unescape(rawValue, value)) {
      ok = false;
      break;
    }
    f.fields.emplace_back(std::move(name.text), std::move(value.text));
  }
  std::string csrf;
  {
    std::lock_guard lock(mu_);
    csrf = csrf_;
  }
  if (ok) {
    auto it = std::find_if(f.fields.begin(), f.fields.end(),
                           [](const auto& p) { return p.first == "csrf"; });
    ok = it != f.fields.end() && Equal(it->second, csrf);
  }
  if (!ok) {
    f.passphrase.Clear();
    render(out, 400, kFormUnverified);
  }
  return ok;
}

void companionGUI::productStatus(const rawendpoint::Request& request, reply& out) {
  auto site = Field(request, "Sec-Fetch-Site");
  if (site && *site == "cross-site") return Plain(out.response, 403, kSameOriginRequired);
  guiProductView view;
  {
    std::lock_guard lock(mu_);
    if (product_) view = product_->View();
  }
  std::string body = "{";
  const std::pair<std::string_view, const std::string*> members[] = {
      {"status", &view.Status},
      {"error", &view.Error},
      {"copyText", &view.CopyText},
      {"wormholeCode", &view.WormholeCode}};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) body += ',';
    cspwire::AppendJSONString(body, members[i].first);
    body += ':';
    cspwire::AppendJSONString(body, *members[i].second);
  }
  body += "}\n";
  out.response.fields.emplace_back("Content-Type", "application/json; charset=utf-8");
  out.response.body = std::move(body);
}

}  // namespace companiongui
