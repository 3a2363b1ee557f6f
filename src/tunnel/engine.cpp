#include "tunnel/engine.h"

#include <chrono>
#include <deque>

#include "tunnel/stack.h"

namespace brivola::tunnel {

namespace {

using namespace std::chrono_literals;

// Until the DNS-over-HTTPS resolver is in, a missing Resolver answers every
// query with a failure, which Answer turns into SERVFAIL.
class noResolver : public Resolver {
 public:
  std::pair<std::vector<uint8_t>, base::Error> Resolve(const base::Context&, std::span<const uint8_t>) override {
    return {{}, base::NewError("tunnel: no DNS resolver")};
  }
};

}  // namespace

Options withDefaults(Options o) {
  if (o.MTU == 0) o.MTU = 1500;
  if (o.DialTimeout == base::Duration{}) o.DialTimeout = 11s;
  if (o.HalfClosedIdle == base::Duration{}) o.HalfClosedIdle = 30s;
  if (o.OpenIdle == base::Duration{}) o.OpenIdle = 300s;
  if (o.UDPIdle == base::Duration{}) o.UDPIdle = 60s;
  return o;
}

base::IPAddr addrOf(std::span<const uint8_t> b) {
  if (b.size() == 4) return base::IPAddr::From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return base::IPAddr::From16(a).Unmap();
  }
  return {};
}

std::pair<std::shared_ptr<Engine>, base::Error> Start(std::shared_ptr<Device> dev, std::shared_ptr<Dialer> dialer,
                                                      Options opts) {
  opts = withDefaults(std::move(opts));
  std::shared_ptr<Engine> e(new Engine());
  e->dev_ = std::move(dev);
  e->dialer_ = std::move(dialer);
  e->stack_ = std::make_unique<Engine::Impl>();
  e->stack_->e = e.get();
  {
    // The interface is the stack's only one and every route leads to it (the
    // route hooks); its address follows each packet's destination (the input
    // hooks), which is promiscuous mode, and endpoints bound to the dialled
    // address send from it, which is spoofing. SACK is compiled in; lwIP has no
    // receive-buffer moderation or congestion-control choice to set.
    std::lock_guard<std::mutex> l(stackMu());
    if (auto err = startStackLocked(e->stack_.get(), opts.MTU)) {
      e->closed_ = true;  // nothing to stop
      return {nullptr, base::Errorf("tunnel: %s: %s", "create NIC", err.Text().c_str())};
    }
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  e->ctx_ = ctx;
  e->cancel_ = cancel;
  if (!opts.Resolver) opts.Resolver = std::make_shared<noResolver>();
  e->opts_ = std::move(opts);

  Engine::Impl* impl = e->stack_.get();
  impl->timer = base::Thread([impl] { stackTimers(impl); });
  e->wg_.Add(2);
  Engine* raw = e.get();
  base::Go([raw] { raw->pumpInbound(); });
  base::Go([raw] { raw->pumpOutbound(); });
  return {e, {}};
}

Engine::~Engine() { Close(); }

void Engine::pumpInbound() {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto [n, err] = dev_->ReadPacket(buf);
    if (err) {
      if (!ctx_.Done()) opts_.Logf("tunnel device read: %s", err.Text().c_str());
      break;
    }
    if (n == 0) continue;
    int version = buf[0] >> 4;
    if (version != 4 && version != 6) continue;
    std::lock_guard<std::mutex> l(stackMu());
    stack_->feedLocked(std::span<const uint8_t>(buf.data(), n), false);
  }
  wg_.Done();
}

void Engine::pumpOutbound() {
  Impl& s = *stack_;
  std::deque<std::vector<uint8_t>> batch;
  for (;;) {
    {
      // Everything queued is taken at once: one wake-up per burst, not per packet.
      std::unique_lock<std::mutex> l(s.qmu);
      s.qcv.wait(l, [&] { return !s.q.empty() || s.qclosed; });
      if (s.qclosed) break;
      batch.swap(s.q);
      s.qtaken = batch.size();
    }
    for (auto& pkt : batch) {
      auto err = dev_->WritePacket(pkt);
      s.qtaken--;  // the queue's limit counts the packets taken but not written
      if (err) {
        if (!ctx_.Done()) opts_.Logf("tunnel device write: %s", err.Text().c_str());
        wg_.Done();
        return;
      }
    }
    batch.clear();
  }
  wg_.Done();
}

void Engine::Close() {
  if (closed_.exchange(true) || !stack_) return;
  cancel_();
  dev_->Close();
  {
    std::lock_guard<std::mutex> l(stack_->qmu);
    stack_->qclosed = true;
    stack_->q.clear();
  }
  stack_->qcv.notify_all();
  wg_.Wait();
  stack_->timerStop.Set();
  stack_->timer.Join();
  std::lock_guard<std::mutex> l(stackMu());
  stack_->closeLocked();
}

EngineStats Engine::Stats() const {
  return {tcpFlows_.load(), udpFlows_.load(), dnsCount_.load(), tcpSeen_.load()};
}

}  // namespace brivola::tunnel
