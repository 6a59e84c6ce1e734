#include "companion/cspsessionhosts/direct_lan_host.h"

#include "base/context.h"

namespace cspsessionhosts {

DirectLANHost::DirectLANHost(DirectLANHostParts parts)
    : parts_(std::move(parts)), address_(parts_.address) {
  noProtocol_.Notify();
  noProtocolEnded_.cancel();
  noErrors_.Close();
}

DirectLANHost::~DirectLANHost() {
  if (parts_.password) parts_.password->Clear();
}

const base::Signal& DirectLANHost::Done() const {
  return parts_.protocol ? parts_.protocol->Done() : noProtocol_;
}

base::Context DirectLANHost::DoneContext() const {
  return parts_.protocol ? parts_.protocol->DoneContext() : noProtocolEnded_.ctx;
}

cspcompanionrecords::ProtocolHostErrors* DirectLANHost::Errors() const {
  return parts_.protocol ? &parts_.protocol->Errors() : &noErrors_;
}

void DirectLANHost::Retire() {
  std::call_once(retireOnce_, [&] {
    if (!parts_.protocol) {
      Close();
      return;
    }
    parts_.protocol->retireListener();
    // No thread waits for the sessions (a listener is retired at every
    // renewal while its sessions may stay open for long): the close runs on
    // a worker once the protocol host is done, and the callback keeps the
    // host alive until then.
    (void)parts_.protocol->DoneContext().OnEndOnWorkers(
        [self = shared_from_this()] { self->Close(); });
  });
}

void DirectLANHost::Close() {
  std::call_once(once_, [&] {
    if (parts_.cancelLifetime) parts_.cancelLifetime();
    if (parts_.protocol) parts_.protocol->closeRuntime();
    if (parts_.join) parts_.join->closeRuntime();
    if (parts_.login) parts_.login->closeRuntime();
    if (parts_.password) parts_.password->Clear();
    parts_.password.reset();
    if (parts_.runtime) {
      if (parts_.protocol) parts_.runtime->unregisterOwned(parts_.protocol.get());
      if (parts_.join) parts_.runtime->unregisterOwned(parts_.join.get());
      if (parts_.login) parts_.runtime->unregisterOwned(parts_.login.get());
    }
  });
}

}  // namespace cspsessionhosts
