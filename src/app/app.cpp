/*
 * Brings up everything the computer needs for a phone connection and keeps it in step with the
 * link. Connect runs bringUp, which starts the link listener, then optionally the system tunnel
 * with its capture engine and a SOCKS listener, and finally a background loop; any failure is
 * undone by tearDown. The loop wakes on each link change or tick and calls syncLink, which
 * activates the tunnel while a T session exists and deactivates it when the session goes; every
 * third tick refreshes the code and every fifth probes liveness. opMu_ serializes Connect and
 * Disconnect, mu_ guards the shared state, and wakeMu_ with wakeCond_ carries wakeups to the loop.
 */
#include "app/app.h"

#include <algorithm>

#include "base/base64.h"
#include "platform/shell.h"
#include "socks/socks.h"

namespace brivola::app {

using base::Error;

namespace {

// The system tunnel as the engine's packet device.
class tunnelDevice : public tunnel::Device {
 public:
  explicit tunnelDevice(std::shared_ptr<platform::Tunnel> t) : t_(std::move(t)) {}
  std::pair<size_t, Error> ReadPacket(std::span<uint8_t> buf) override { return t_->ReadPacket(buf); }
  Error WritePacket(std::span<const uint8_t> packet) override { return t_->WritePacket(packet); }
  Error Close() override { return t_->Close(); }

 private:
  std::shared_ptr<platform::Tunnel> t_;
};

// Exposes only Close of the capture engine to the rest of the app.
class runningEngine : public Engine {
 public:
  explicit runningEngine(std::shared_ptr<tunnel::Engine> e) : e_(std::move(e)) {}
  void Close() override { e_->Close(); }

 private:
  std::shared_ptr<tunnel::Engine> e_;
};

// A U-channel stream as the engine's datagram flow.
class udpStream : public tunnel::UDPStream {
 public:
  explicit udpStream(std::shared_ptr<mux::Stream> s) : s_(std::move(s)) {}
  std::pair<std::vector<uint8_t>, Error> ReadPacket() override { return s_->ReadPacket(); }
  Error WritePacket(std::span<const uint8_t> datagram) override { return s_->WritePacket(datagram); }
  Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<mux::Stream> s_;
};

// The adapter's own subnets (10.255.0.1/30 and fd00:b0a7::1/64, masked).
std::vector<base::IPPrefix> adapterPrefixes() {
  return {*base::IPPrefix::Parse("10.255.0.0/30"), *base::IPPrefix::Parse("fd00:b0a7::/64")};
}

// Wraps the system tunnel as the engine's device with MTU 1500 and the adapter's own prefixes as
// Local. On failure it returns no engine and leaves the tunnel open, so the caller must close it.
std::pair<std::shared_ptr<Engine>, Error> startEngine(std::shared_ptr<platform::Tunnel> tun,
                                                      std::shared_ptr<tunnel::Dialer> d, const base::Logf& logf) {
  tunnel::Options opts;
  opts.MTU = 1500;
  opts.Local = adapterPrefixes();
  opts.Logf = logf;
  auto [eng, err] = tunnel::Start(std::make_shared<tunnelDevice>(std::move(tun)), std::move(d), opts);
  if (err) return {nullptr, err};
  return {std::make_shared<runningEngine>(std::move(eng)), {}};
}

}  // namespace

// RefreshCode defaults to a no-op; the durations keep whatever a default-built Services holds.
Services DefaultServices() {
  Services s;
  s.AllowInbound = platform::AllowInbound;
  s.OpenTunnel = platform::OpenTunnel;
  s.StartEngine = startEngine;
  s.RefreshCode = [] {};
  return s;
}

// Each missing callback and each zero or negative duration is taken from DefaultServices, so a
// caller can override just one service and keep the rest.
std::shared_ptr<App> New(Config cfg, Services svc) {
  Services d = DefaultServices();
  if (!svc.AllowInbound) svc.AllowInbound = d.AllowInbound;
  if (!svc.OpenTunnel) svc.OpenTunnel = d.OpenTunnel;
  if (!svc.StartEngine) svc.StartEngine = d.StartEngine;
  if (!svc.RefreshCode) svc.RefreshCode = d.RefreshCode;
  if (svc.Tick <= base::Duration::zero()) svc.Tick = d.Tick;
  if (svc.ProbeLimit <= base::Duration::zero()) svc.ProbeLimit = d.ProbeLimit;
  if (svc.ActivateRetry <= base::Duration::zero()) svc.ActivateRetry = d.ActivateRetry;
  return std::make_shared<App>(App::Private{}, std::move(cfg), std::move(svc));
}

App::App(const Private&, Config cfg, Services svc) : cfg_(std::move(cfg)), svc_(std::move(svc)) {}

// An App that is dropped while up takes its work down with it.
App::~App() {
  std::shared_ptr<link::Link> lk;
  std::shared_ptr<Engine> eng;
  std::shared_ptr<platform::Tunnel> tun;
  std::shared_ptr<base::TCPListener> ln;
  {
    std::lock_guard l(mu_);
    if (stopLoop_) stopLoop_->Set();
    lk = std::move(link_);
    eng = std::move(engine_);
    tun = std::move(tun_);
    ln = std::move(socksLn_);
  }
  if (eng) {
    eng->Close();
  } else if (tun) {
    tun->Close();
  }
  if (ln) ln->Close();
  if (lk) lk->Close();
}

// Returns at once with no error if already wanted up. On failure tearDown undoes whatever bringUp
// finished, and lastErr_ is written after tearDown so the error stays visible in Observe.
Error App::Connect() {
  std::lock_guard op(opMu_);
  {
    std::lock_guard l(mu_);
    if (wantUp_) return {};
    lastErr_.clear();
    hint_.clear();
  }
  Error err = bringUp();
  if (err) {
    cfg_.Logf("connect failed: %s", err.Text().c_str());
    tearDown();
    std::lock_guard l(mu_);
    lastErr_ = err.Text();
  }
  return err;
}

void App::Disconnect() {
  std::lock_guard op(opMu_);
  tearDown();
}

Error App::bringUp() {
  // A firewall failure is only recorded, and bring-up goes on without it.
  Error fwErr = svc_.AllowInbound(cfg_.Logf);
  {
    std::lock_guard l(mu_);
    firewallErr_ = fwErr ? fwErr.Text() : "";
  }

  settings saved = loadSettings(cfg_.ConfigDir);
  // Whatever decodes is offered; the link replaces anything but 16 bytes.
  auto [token, decodeErr] = base::Base64URLDecode(saved.Token);
  (void)decodeErr;

  std::weak_ptr<App> weak = weak_from_this();
  link::Options lo;
  lo.Token = std::move(token);
  lo.TCPPort = saved.TCPPort;
  lo.UDPPort = saved.UDPPort;
  lo.Mux.Logf = cfg_.Logf;
  // OnChange holds a weak pointer, so the link never keeps the App alive; a change after the App
  // is gone is ignored.
  lo.OnChange = [weak] {
    if (auto a = weak.lock()) a->wake();
  };
  lo.Logf = cfg_.Logf;
  auto [lk, lerr] = link::Listen(std::move(lo));
  if (lerr) return base::Wrapf(lerr, "could not open the ports the iPhone connects to");

  auto [tport, uport] = lk->Ports();
  // Saves the token and ports the link actually uses, so the next bring-up offers the same ones
  // again.
  saveSettings(cfg_.ConfigDir, settings{base::Base64URLEncode(lk->Token()), tport, uport});
  cfg_.Logf("listening: T=%d U=%d", tport, uport);
  {
    std::lock_guard l(mu_);
    link_ = lk;
  }

  if (!cfg_.NoTunnel) {
    auto [tun, terr] = svc_.OpenTunnel(cfg_.Logf);
    // ErrUnsupported means proxy mode and bring-up continues; any other tunnel error aborts
    // Connect.
    if (terr && terr.Is(platform::ErrUnsupported())) {
      cfg_.Logf("no system tunnel on this OS; proxy mode");
    } else if (terr) {
      return terr;
    } else {
      auto [eng, eerr] = svc_.StartEngine(tun, std::make_shared<dialer>(weak), cfg_.Logf);
      if (eerr) {
        // Nothing else owns the tunnel yet, so it is closed here.
        tun->Close();
        return eerr;
      }
      {
        std::lock_guard l(mu_);
        tun_ = tun;
        engine_ = eng;
      }
      cfg_.Logf("tunnel adapter ready");
    }
  }

  if (!cfg_.SocksAddr.empty()) {
    auto [ln, serr] = base::ListenTCP(cfg_.SocksAddr);
    if (serr) return base::Wrapf(serr, "SOCKS proxy");
    std::shared_ptr<base::TCPListener> shared = std::move(ln);
    socks::Dial dial = [weak](const base::Context& ctx, const mux::Endpoint& dest) {
      auto a = weak.lock();
      if (!a) return std::pair<std::shared_ptr<socks::Stream>, Error>{nullptr, base::NewError(kNotConnected)};
      auto [s, err] = a->DialTCP(ctx, dest);
      return std::pair<std::shared_ptr<socks::Stream>, Error>{std::move(s), err};
    };
    // The listener lives as long as Serve uses it; closing it ends Serve.
    auto served = std::make_shared<base::Signal>();
    base::Go([shared, dial, served] {
      socks::Serve(*shared, dial);
      served->Set();
    });
    std::lock_guard l(mu_);
    socksLn_ = shared;
    socksDone_ = served;
  }

  auto stop = std::make_shared<base::Signal>();
  auto done = std::make_shared<base::Signal>();
  {
    std::lock_guard l(mu_);
    // Counters and status restart for this connection; stopLoop_ and loopDone_ are published
    // together so tearDown always finds both or neither.
    wantUp_ = true;
    everUp_ = false;
    accUp_ = accDown_ = 0;
    activateRetryAt_ = {};
    status_ = kWaiting;
    stopLoop_ = stop;
    loopDone_ = done;
  }
  svc_.RefreshCode();
  auto self = shared_from_this();
  // The loop holds a strong reference to the App until it stops.
  base::Go([self, stop, done] { self->loop(stop, done); });
  return {};
}

// Works in two phases: first the loop is stopped and waited for, so no syncLink can activate the
// tunnel afterwards, then the resources are detached under mu_ and closed outside it.
void App::tearDown() {
  std::shared_ptr<base::Signal> stop, done;
  {
    std::lock_guard l(mu_);
    stop = std::move(stopLoop_);
    done = std::move(loopDone_);
    stopLoop_.reset();
    loopDone_.reset();
    wantUp_ = false;
  }
  if (stop) {
    // A pass under way finishes first; no activation happens after this.
    stop->Set();
    {
      // Taking wakeMu_ before notifying means the loop is either still ahead of its predicate
      // check or already waiting, so the wakeup cannot be lost between the two.
      std::lock_guard w(wakeMu_);
    }
    wakeCond_.notify_all();
    done->Wait();
  }

  std::shared_ptr<link::Link> lk;
  std::shared_ptr<platform::Tunnel> tun;
  std::shared_ptr<Engine> eng;
  std::shared_ptr<base::TCPListener> ln;
  std::shared_ptr<base::Signal> served;
  {
    std::lock_guard l(mu_);
    lk = std::move(link_);
    tun = std::move(tun_);
    eng = std::move(engine_);
    ln = std::move(socksLn_);
    served = std::move(socksDone_);
    link_.reset();
    tun_.reset();
    engine_.reset();
    socksLn_.reset();
    socksDone_.reset();
    active_ = false;
    // Adds the live sessions' counts to accUp_ and accDown_ and drops the sessions, so the totals
    // survive after disconnect until the next bringUp resets them.
    foldStatsLocked(nullptr, nullptr);
    status_ = kIdle;
    code_.clear();
    qr_.clear();
    addresses_.clear();
    hotspot_.clear();
    hint_.clear();
  }
  if (eng) {
    eng->Close();
  } else if (tun) {
    tun->Close();
  }
  if (ln) {
    ln->Close();
    // The socket is released only once the blocked accept has returned; a
    // Connect right after this one binds the same address again.
    served->Wait();
  }
  if (lk) lk->Close();
}

void App::wake() {
  {
    std::lock_guard w(wakeMu_);
    linkChanged_ = true;  // a second change before the loop looks costs nothing more
  }
  wakeCond_.notify_all();
}

// A link change runs syncLink without counting a tick. k counts ticks: the code is refreshed at k
// = 3, 6, 9 and probes run at k = 5, 10, 15, so both happen at 15.
void App::loop(std::shared_ptr<base::Signal> stop, std::shared_ptr<base::Signal> done) {
  uint64_t k = 0;
  base::TimePoint next = base::Now() + svc_.Tick;
  for (;;) {
    bool tick = false;
    {
      std::unique_lock w(wakeMu_);
      wakeCond_.wait_until(w, next, [&] { return linkChanged_ || stop->IsSet(); });
      if (stop->IsSet()) break;
      if (linkChanged_) {
        linkChanged_ = false;
      } else {
        tick = true;
      }
    }
    if (!tick) {
      syncLink();
      continue;
    }
    // Ticks missed while a pass ran are not made up.
    next += svc_.Tick;
    // Example: next was 10 s and the pass ran until 12.5 s; next becomes 11 s, which is already
    // past, so it is reset to 13.5 s and no catch-up ticks fire.
    if (auto now = base::Now(); next <= now) next = now + svc_.Tick;
    k++;
    syncLink();
    if (k % 3 == 0) svc_.RefreshCode();
    if (k % 5 == 0) probe();
  }
  done->Set();
}

// Caller holds mu_. When a session pointer changes, the old session's final byte counts are added
// to the accumulators; the same pointer adds nothing.
void App::foldStatsLocked(const std::shared_ptr<mux::Session>& t, const std::shared_ptr<mux::Session>& u) {
  auto fold = [this](std::shared_ptr<mux::Session>& cur, const std::shared_ptr<mux::Session>& next) {
    if (cur && cur != next) {
      mux::SessionStats st = cur->Stats();
      accUp_ += st.BytesUp;
      accDown_ += st.BytesDown;
    }
    cur = next;
  };
  fold(curT_, t);
  fold(curU_, u);
}

// State is read under mu_ in two separate sections, and the tunnel is activated outside the lock.
void App::syncLink() {
  std::shared_ptr<platform::Tunnel> tun;
  std::shared_ptr<mux::Session> t, u;
  bool active = false;
  {
    std::lock_guard l(mu_);
    tun = tun_;
    if (!link_) return;
    std::tie(t, u) = link_->Sessions();
    foldStatsLocked(t, u);
    active = active_;
  }
  bool waitRetry = false;
  {
    std::lock_guard l(mu_);
    waitRetry = base::Now() < activateRetryAt_;
  }

  if (t) {
    if (active || waitRetry) return;
    // Only the channels up now are pinned; a U channel that comes later is not added.
    std::vector<platform::LinkPath> paths;
    for (const auto& s : {t, u}) {
      if (!s) continue;
      auto [local, okL] = addrOf(s->LocalAddr());
      auto [remote, okR] = addrOf(s->RemoteAddr());
      if (okL && okR) paths.push_back({local, remote});
    }
    Error err;
    // With no tunnel (proxy mode) err stays empty, so the app is still marked connected.
    if (tun) err = tun->Activate(paths);
    std::lock_guard l(mu_);
    if (err) {
      lastErr_ = err.Text();
      // Further activation attempts are skipped until ActivateRetry has passed.
      activateRetryAt_ = base::Now() + svc_.ActivateRetry;
      cfg_.Logf("activate failed: %s", err.Text().c_str());
      return;
    }
    active_ = true;
    everUp_ = true;
    status_ = kConnected;
    connectedAt_ = base::Now();
    lastErr_.clear();
    hint_.clear();
    probeFails_ = 0;
    cfg_.Logf("connected: phone at %s", t->RemoteAddr().String().c_str());
    return;
  }

  // Runs only when the T session is gone and the tunnel was active, and restores the computer's
  // own network.
  if (active) {
    if (tun) (void)tun->Deactivate();
    std::lock_guard l(mu_);
    active_ = false;
    status_ = kWaiting;
    if (hint_.empty()) hint_ = kHintDisconnected;
    cfg_.Logf("phone disconnected; back on this computer's own network");
  }
}

// The probe runs on its own thread, so the loop is never held up by as much as ProbeLimit.
// probeFails_ counts consecutive failures: it resets on success and on activation, and a second
// failure sets the hint and closes the session.
void App::probe() {
  std::shared_ptr<mux::Session> t;
  {
    std::lock_guard l(mu_);
    if (!curT_ || !active_) return;
    t = curT_;
  }
  auto self = shared_from_this();
  base::Go([self, t] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), self->svc_.ProbeLimit);
    auto [text, err] = t->Probe(ctx);
    cancel();
    (void)text;
    int fails = 0;
    {
      std::lock_guard l(self->mu_);
      // The T session was replaced while the probe was in flight, so its result is discarded.
      if (self->curT_ != t) return;  // a stale answer
      if (!err) {
        self->probeFails_ = 0;
        return;
      }
      fails = ++self->probeFails_;
      if (fails >= 2) self->hint_ = kHintNotResponding;
    }
    self->cfg_.Logf("liveness probe failed (%d): %s", fails, err.Text().c_str());
    // The link drops the closed session and the loop gives the computer its network back.
    if (fails >= 2) t->Close();
  });
}

// Takes a snapshot of curT_ under mu_ and dials outside the lock; syncLink keeps curT_ current
// through foldStatsLocked.
std::pair<std::shared_ptr<mux::Stream>, Error> App::DialTCP(const base::Context& ctx, const mux::Endpoint& dest) {
  std::shared_ptr<mux::Session> t;
  {
    std::lock_guard l(mu_);
    t = curT_;
  }
  if (!t) return {nullptr, base::NewError(kNotConnected)};
  return t->Dial(ctx, dest);
}

std::pair<std::shared_ptr<mux::Stream>, Error> App::DialUDP(const base::Context& ctx, const mux::Endpoint& dest) {
  std::shared_ptr<mux::Session> u;
  {
    std::lock_guard l(mu_);
    u = curU_;
  }
  if (!u) return {nullptr, base::NewError(kNotConnected)};
  return u->Dial(ctx, dest);
}

std::pair<std::shared_ptr<tunnel::TCPStream>, Error> dialer::DialTCP(const base::Context& ctx,
                                                                     const mux::Endpoint& dest) {
  // The dialer holds only a weak reference, so the engine and SOCKS do not keep the App alive;
  // once it is gone every dial reports kNotConnected.
  auto a = app_.lock();
  if (!a) return {nullptr, base::NewError(kNotConnected)};
  auto [s, err] = a->DialTCP(ctx, dest);
  return {std::move(s), err};
}

std::pair<std::shared_ptr<tunnel::UDPStream>, Error> dialer::DialUDP(const base::Context& ctx,
                                                                     const mux::Endpoint& dest) {
  auto a = app_.lock();
  if (!a) return {nullptr, base::NewError(kNotConnected)};
  auto [s, err] = a->DialUDP(ctx, dest);
  if (err) return {nullptr, err};
  return {std::make_shared<udpStream>(std::move(s)), {}};
}

Observed App::Observe() const {
  std::lock_guard l(mu_);
  Observed o;
  o.status = status_;
  o.wantUp = wantUp_;
  o.everUp = everUp_;
  o.active = active_;
  o.lastErr = lastErr_;
  o.hint = hint_;
  o.firewallErr = firewallErr_;
  // Totals are the accumulated counts of earlier sessions plus the live sessions' current counts.
  o.bytesUp = accUp_;
  o.bytesDown = accDown_;
  for (const auto& s : {curT_, curU_}) {
    if (!s) continue;
    mux::SessionStats st = s->Stats();
    o.bytesUp += st.BytesUp;
    o.bytesDown += st.BytesDown;
  }
  // Proxy mode means wanted up without a system tunnel.
  o.proxyMode = wantUp_ && !tun_;
  if (link_) std::tie(o.tcpPort, o.udpPort) = link_->Ports();
  return o;
}

std::shared_ptr<link::Link> App::Link() const {
  std::lock_guard l(mu_);
  return link_;
}

std::pair<base::IPAddr, bool> addrOf(const base::NetAddr& addr) {
  if (addr.network != "tcp") return {{}, false};
  auto ap = base::IPAddrPort::Parse(addr.text);
  if (!ap || !ap->addr.IsValid()) return {{}, false};
  return {ap->addr.Unmap().WithZone(""), true};
}

}  // namespace brivola::app
