// The developer page's requests: access checks, forms and the handlers of
// each route.
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "base/ct.h"
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_writer.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_session.h"
#include "companion/csplocalpackage/local_package.h"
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
constexpr std::string_view kTemporaryBusy =
    "A temporary OPAQUE transition is already active or unavailable.";
constexpr std::string_view kCurlBusy =
    "A connection mode transition is already active or unavailable.";
constexpr std::string_view kUnlockFailed =
    "The Vault could not be unlocked or initialized. No connection was started.";
constexpr std::string_view kModeChanged = "The local Companion changed during the mode transition.";
constexpr std::string_view kParkingUnavailable =
    "Product parking is unavailable while an independent diagnostic mode is active or changing.";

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

struct companionGUI::reply {
  rawendpoint::Response response;
  std::function<void()> after;  // runs once the answer has gone out
};

struct companionGUI::form {
  pageFormFields fields;
  base::SecretBytes passphrase;  // the first "passphrase" value
};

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

void Redirect(rawendpoint::Response& r) {
  r.status = 303;
  r.fields.emplace_back("Location", "/");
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

void companionGUI::render(reply& out, unsigned status, std::string_view message) {
  developerPageData d;
  std::shared_ptr<commandbase::runningCompanion> running;
  std::shared_ptr<guiProductSession> product;
  std::shared_ptr<guiProductCurlSession> curl;
  std::shared_ptr<guiTemporarySession> temporary;
  bool otherMode = false, modesAllowed = false;
  {
    std::lock_guard lock(mu_);
    d.CSRF = csrf_;
    running = running_;
    d.KeepWaiting = running_ && runningKeepWaiting_;
    d.Cooperative = running_ && runningCooperative_;
    product = product_;
    curl = curl_;
    temporary = temporary_;
    otherMode = curl_ || temporary_ || curlStarting_ || temporaryStarting_;
    modesAllowed = running_ && !env_.manifest.empty();
    if (product) {
      d.HasProduct = true;
      d.Product = product->View();
      d.Product.OtherModeActive = otherMode;
    }
    if (curl) {
      d.Curl = curl->View();
    } else {
      d.Curl.Enabled = modesAllowed && !temporary;
    }
    if (temporary) {
      d.Temporary = temporary->View();
    } else {
      d.Temporary.Enabled = modesAllowed && !curl;
    }
  }
  const commandbase::BuildIdentity& build = commandbase::buildIdentity();
  d.Message = std::string(message);
  d.Version = std::string(build.version);
  d.Provenance = std::string(build.sourceCommit);
  d.Signature = std::string(build.originStatus);
  d.Root = env_.root;
  d.DefaultRelay = env_.defaultRelay;
  d.NewVault = commandbase::localFirstStart(env_.root);
  d.Running = running != nullptr;
  if (running) {
    d.Identity = running->identity;
    d.Fingerprint = running->identity.FingerprintText();
  }
  out.response.status = status;
  out.response.fields.emplace_back("Content-Type", "text/html; charset=utf-8");
  out.response.fields.emplace_back("Content-Security-Policy", std::string(kDeveloperPageCSP));
  out.response.body = writeDeveloperPage(d);
}

void companionGUI::unlock(form& f, reply& out) {
  std::string exitPolicy(formValue(f.fields, "connection_exit_policy"));
  if (exitPolicy.empty()) exitPolicy = "wait";
  if (exitPolicy != "end" && exitPolicy != "park" && exitPolicy != "wait") {
    f.passphrase.Clear();
    return render(out, 400, "Choose a valid Companion connection-end rule.");
  }
  commandbase::localCompanionOptions options;
  options.realm = std::string(formValue(f.fields, "realm"));
  options.displayName = std::string(formValue(f.fields, "display_name"));
  options.keepWaiting = formValue(f.fields, "keep_waiting") == "yes";
  options.cooperativePilot = formValue(f.fields, "cooperative") == "yes";
  options.securityRelay = std::string(formValue(f.fields, "security_relay"));
  options.passphrase = std::move(f.passphrase);
  if (options.passphrase.empty()) return render(out, 400, "A Vault passphrase is required.");
  bool runs = false, closed = false;
  {
    std::lock_guard lock(mu_);
    runs = running_ != nullptr;
    closed = customerClosed_;
  }
  if (runs) return render(out, 409, "The local Companion is already running.");
  if (closed) return render(out, 400, kUnlockFailed);
  auto opened = env_.open(env_.root, std::move(options));
  if (!opened) return render(out, 400, kUnlockFailed);
  std::shared_ptr<commandbase::runningCompanion> running(std::move(*opened));
  // Read once here: the package's settings are not to be read while a stop
  // closes it.
  const auto settings = running->product->Settings();
  bool raced = false, failed = false, closing = false;
  {
    std::lock_guard lock(mu_);
    if (customerClosed_) {
      closing = true;
    } else if (running_) {
      raced = true;
    } else {
      running_ = running;
      runningKeepWaiting_ = settings.KeepWaiting;
      runningCooperative_ = settings.CooperativePilot;
      productExitPending_ = false;
      if (!env_.manifest.empty()) {
        base::Result<std::shared_ptr<guiProductSession>> session =
            base::Fail(base::Error::Fixed("GUI product listener unavailable"));
        if (env_.startProduct) {
          session = env_.startProduct(
              guiProductStart{running, env_.manifest, exitPolicy, productEndCallback(running)});
        }
        if (session) {
          product_ = *session;
        } else {
          running_.reset();
          failed = true;
        }
      }
    }
  }
  if (raced || failed || closing) (void)running->Close();
  if (closing) return render(out, 400, kUnlockFailed);
  if (raced) return render(out, 409, "The local Companion is already running.");
  if (failed) return render(out, 400, "The authenticated product listener could not be started.");
  Redirect(out.response);
}

void companionGUI::stopLocal(reply& out) {
  if (closeRunning()) {
    closeStop();
    render(out, 500, ErrCustomerStore.Message());
    return;
  }
  render(out, 200, "Telvora Companion stopped locally.");
  // The answer reaches the browser before the page ends.
  out.after = [this] { closeStopAfter(kDeveloperPageStopDelay); };
}

void companionGUI::setProductParking(form&, bool park, reply& out) {
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (product_ && !curl_ && !temporary_ && !curlStarting_ && !temporaryStarting_) {
      done = park ? product_->parkAdmission() : product_->resumeAdmission();
    }
  }
  if (!done) return render(out, 409, kParkingUnavailable);
  Redirect(out.response);
}

void companionGUI::productDecision(form& f, bool join, reply& out) {
  const bool taken = join ? confirmProductJoin(f.fields) : confirmProductLogin(f.fields);
  if (!taken) {
    return render(out, 409,
                  join ? "No matching Join confirmation is pending."
                       : "No matching Login confirmation is pending.");
  }
  Redirect(out.response);
}

void companionGUI::startMode(form& f, bool temporary, reply& out) {
  const std::string mode(formValue(f.fields, "route_mode"));
  const std::string relay(formValue(f.fields, "relay_address"));
  const std::string lan(formValue(f.fields, "lan_public_host"));
  base::Error invalid =
      temporary ? productconsole::validateTemporaryOPAQUEStart(mode, relay, lan)
                : (env_.validateCurl ? env_.validateCurl(mode, relay, lan) : base::Error());
  if (invalid) return render(out, 400, invalid.Message());
  std::shared_ptr<commandbase::runningCompanion> running;
  std::shared_ptr<guiProductSession> replaced;
  bool allowed = false;
  {
    std::lock_guard lock(mu_);
    allowed = running_ && !env_.manifest.empty() && !curl_ && !temporary_ && !curlStarting_ &&
              !temporaryStarting_ &&
              (!product_ || (product_->lifecycleReady() && !product_->lifecycleParked()));
    if (allowed) {
      running = running_;
      if (temporary) {
        temporaryStarting_ = true;
        replaced = std::exchange(product_, nullptr);
      } else {
        curlStarting_ = true;
      }
    }
  }
  if (!allowed) return render(out, 409, temporary ? kTemporaryBusy : kCurlBusy);
  // The temporary mode replaces the organization product listener for the
  // rest of the run; the curl mode runs beside it.
  if (replaced) (void)replaced->Close();
  guiModeStart start{running, env_.manifest, mode, relay, lan};
  std::shared_ptr<void> session;
  base::Error failed;
  if (temporary) {
    auto started = env_.startTemporary(start);
    if (started)
      session = *started;
    else
      failed = started.error();
  } else if (env_.startCurl) {
    auto started = env_.startCurl(start);
    if (started)
      session = *started;
    else
      failed = started.error();
  } else {
    failed = base::Error::Fixed("GUI Curl listener unavailable");
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    bool& starting = temporary ? temporaryStarting_ : curlStarting_;
    if (running_ != running || !starting) {
      changed = true;
    } else {
      starting = false;
      if (session && temporary) temporary_ = std::static_pointer_cast<guiTemporarySession>(session);
      if (session && !temporary) curl_ = std::static_pointer_cast<guiProductCurlSession>(session);
    }
  }
  if (changed) {
    if (session && temporary) std::static_pointer_cast<guiTemporarySession>(session)->Close();
    if (session && !temporary)
      (void)std::static_pointer_cast<guiProductCurlSession>(session)->Close();
    return render(out, 409, kModeChanged);
  }
  if (!session) {
    finishPendingProductExit();
    return render(
        out, 400,
        temporary ? "The independent temporary OPAQUE session could not be started. No fallback "
                    "was attempted."
                  : "The pinned Curl connection could not be started. No fallback was attempted.");
  }
  watchDiagnosticEnd(temporary, session);
  Redirect(out.response);
}

void companionGUI::stopMode(form&, bool temporary, reply& out) {
  std::shared_ptr<guiTemporarySession> temp;
  std::shared_ptr<guiProductCurlSession> curl;
  {
    std::lock_guard lock(mu_);
    if (temporary)
      temp = std::exchange(temporary_, nullptr);
    else
      curl = std::exchange(curl_, nullptr);
  }
  if (temporary) {
    if (!temp) return render(out, 409, "No temporary OPAQUE session is active.");
    temp->Close();
    finishPendingProductExit();
    return render(out, 200, "The temporary OPAQUE session and its credentials were revoked.");
  }
  if (!curl) return render(out, 409, "No Curl connection is active.");
  base::Error err = curl->Close();
  finishPendingProductExit();
  if (err) return render(out, 500, "The Curl connection closed with a local cleanup error.");
  render(out, 200, "The Curl connection and all issued access were revoked.");
}

void companionGUI::curlAction(form& f, std::string_view action, reply& out) {
  std::shared_ptr<guiProductCurlSession> curl;
  {
    std::lock_guard lock(mu_);
    curl = curl_;
  }
  const std::string_view decision = formValue(f.fields, "decision");
  const std::string_view token = formValue(f.fields, "decision_token");
  if (action == "issue") {
    if (!curl || !curl->issue())
      return render(out, 409, "A Curl connection is already being prepared or unavailable.");
  } else if (action == "consent") {
    const bool known = decision == "AUTHORIZE" || decision == "DENY";
    if (!curl || !known || !curl->submitConsent(token, decision == "AUTHORIZE")) {
      return render(out, 409, "No matching Curl approval is pending.");
    }
  } else {
    const bool known = decision == "ADD SECOND CONTROLLER" || decision == "DENY";
    if (!curl || !known ||
        !curl->submitCooperative(token, decision == "ADD SECOND CONTROLLER",
                                 formValue(f.fields, "cooperative") == "yes")) {
      return render(out, 409, "No matching second-controller approval is pending.");
    }
  }
  Redirect(out.response);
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
