#include "companion/cspcompanionruntime/direct_lan_host.h"

#include "base/context.h"
#include "base/worker_pool.h"

namespace cspcompanionruntime {

DirectLANHost::DirectLANHost(DirectLANHostParts parts)
    : parts_(std::move(parts)), address_(parts_.address) {
  noProtocol_.Notify();
  noErrors_.Close();
}

DirectLANHost::~DirectLANHost() {
  if (parts_.password) parts_.password->Clear();
}

const base::Signal& DirectLANHost::Done() const {
  return parts_.protocol ? parts_.protocol->Done() : noProtocol_;
}

ProtocolHostErrors* DirectLANHost::Errors() const {
  return parts_.protocol ? &parts_.protocol->Errors() : &noErrors_;
}

void DirectLANHost::Retire() {
  std::call_once(retireOnce_, [&] {
    if (!parts_.protocol) {
      Close();
      return;
    }
    parts_.protocol->retireListener();
    // The wait blocks, so it runs on a worker; the task keeps the host alive
    // until the last session has ended.
    base::SharedWorkers().Post([self = shared_from_this()] {
      (void)self->parts_.protocol->Done().Wait(base::Context::Background());
      self->Close();
    });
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

}  // namespace cspcompanionruntime
