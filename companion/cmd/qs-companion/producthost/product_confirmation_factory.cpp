#include "companion/cmd/qs-companion/producthost/product_confirmation_factory.h"

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>

#include "base/either_context.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/productconsole/local_join_login_consent.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"

namespace producthost {
namespace {

// An ostream onto a console writer, unbuffered, so a prompt's text is out
// before its answer is read.
class writerBuf final : public std::streambuf {
 public:
  explicit writerBuf(e2ee::LocalTextWriter& out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    out_.WriteText(std::string_view(&ch, 1));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.WriteText(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  e2ee::LocalTextWriter& out_;
};

class writerStream final : public std::ostream {
 public:
  explicit writerStream(e2ee::LocalTextWriter& out) : std::ostream(nullptr), buf_(out) {
    rdbuf(&buf_);
  }

 private:
  writerBuf buf_;
};

base::WallTime WallOf(cspcompanionrecords::MaintenanceInstant t) {
  return base::WallTime::FromUnixNanosFloor(t.time_since_epoch().count());
}

// The Join prompt runs under `joinCtx` when one is given, else under the
// call's context.
cspsessionhosts::MaintenanceConfirmationFactory confirmationFactory(
    std::shared_ptr<productconsole::productConsole> console,
    std::shared_ptr<e2ee::LocalTextWriter> output, base::Context loginCtx,
    std::shared_ptr<const base::Context> joinCtx,
    nativepackage::VerifiedProductNativePackage package) {
  auto pkg =
      std::make_shared<const nativepackage::VerifiedProductNativePackage>(std::move(package));
  return [console, output, loginCtx, joinCtx, pkg](
             cspcompanionrecords::MaintenanceInstant authorizedAt,
             cspcompanionrecords::MaintenanceInstant expiresAt)
             -> base::Result<cspsessionhosts::MaintenanceConfirmations> {
    const base::WallTime now = WallOf(authorizedAt);
    const base::WallTime until = WallOf(expiresAt);
    cspsessionhosts::MaintenanceConfirmations out;
    out.Join = [console, output, pkg, now, until, joinCtx](
                   const base::Context& callCtx, const cspsessionhosts::JoinConsentPrompt& prompt)
        -> std::tuple<std::string, std::string, bool, base::Error> {
      const base::Context& ctx = joinCtx ? *joinCtx : callCtx;
      productconsole::ProductJoinConsent consent;
      base::Error err =
          console->withPromptContext(ctx, [&](productconsole::productLineReader* reader) {
            writerStream stream(*output);
            consent = productconsole::confirmProductJoinInteractive(ctx, reader, stream, now, until,
                                                                    prompt, *pkg);
            return base::Error();
          });
      if (err) return {"", "", false, err};
      return {consent.compared, consent.mechanism, consent.allow, consent.err};
    };
    out.Login =
        [console, output, pkg, now, until, loginCtx](
            const base::Context& consentCtx,
            const cspsessionhosts::LoginConsentPrompt& prompt) -> std::tuple<bool, base::Error> {
      std::tuple<bool, base::Error> result{false, base::Error()};
      const base::EitherContext asked(consentCtx, loginCtx);
      base::Error err =
          console->withPromptContext(asked.ctx(), [&](productconsole::productLineReader* reader) {
            writerStream stream(*output);
            result = productconsole::confirmProductLoginInteractive(asked.ctx(), reader, stream,
                                                                    now, until, prompt, *pkg);
            return base::Error();
          });
      if (err) return {false, err};
      return result;
    };
    return out;
  };
}

}  // namespace

cspsessionhosts::MaintenanceConfirmationFactory productConfirmationFactory(
    std::shared_ptr<productconsole::productConsole> console,
    std::shared_ptr<e2ee::LocalTextWriter> output, base::Context loginCtx,
    nativepackage::VerifiedProductNativePackage package) {
  return confirmationFactory(std::move(console), std::move(output), std::move(loginCtx), nullptr,
                             std::move(package));
}

cspsessionhosts::MaintenanceConfirmationFactory productLANConfirmationFactory(
    std::shared_ptr<productconsole::productConsole> console,
    std::shared_ptr<e2ee::LocalTextWriter> output, base::Context lanCtx,
    nativepackage::VerifiedProductNativePackage package) {
  auto joinCtx = std::make_shared<const base::Context>(lanCtx);
  return confirmationFactory(std::move(console), std::move(output), std::move(lanCtx),
                             std::move(joinCtx), std::move(package));
}

}  // namespace producthost
