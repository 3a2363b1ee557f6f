// The application controller: brings the phone link, the system tunnel with
// its capture engine, the optional SOCKS5 proxy and the pairing code up and
// down, follows the phone's channels once a second (and at once on every
// change), probes the phone's liveness, keeps settings.json, and opens the
// streams the engine and the proxy ask for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sync.h"
#include "link/link.h"
#include "mux/endpoint.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "platform/tunnel.h"
#include "tunnel/engine.h"

namespace brivola::app {

// "idle" (nothing is up), "waiting" (listening, no active phone connection),
// "connected" (the T channel is up and traffic goes through it).
using Status = std::string;
inline const Status kIdle = "idle";
inline const Status kWaiting = "waiting";
inline const Status kConnected = "connected";

struct Config {
  std::string Version;
  std::string ConfigDir;  // folder of settings.json
  std::string SocksAddr;  // TCP address of the SOCKS5 proxy; empty: none
  bool NoTunnel = false;  // do not create the adapter
  base::Logf Logf;
};

// User-facing texts.
inline constexpr const char* kNotConnected = "the iPhone is not connected";
inline constexpr const char* kHintDisconnected =
    "The iPhone disconnected. Keep Carrowin open on the iPhone; it reconnects by itself.";
inline constexpr const char* kHintNotResponding =
    "The iPhone stopped responding. Open Carrowin on the iPhone and keep it on screen.";

// The running capture engine, as far as the controller handles it. Closing it
// also closes its device.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void Close() = 0;
};

class App;

// Opens the engine's flows on the controller's current sessions.
class dialer : public tunnel::Dialer {
 public:
  explicit dialer(std::weak_ptr<App> app) : app_(std::move(app)) {}
  std::pair<std::shared_ptr<tunnel::TCPStream>, base::Error> DialTCP(const base::Context& ctx,
                                                                     const mux::Endpoint& dest) override;
  std::pair<std::shared_ptr<tunnel::UDPStream>, base::Error> DialUDP(const base::Context& ctx,
                                                                     const mux::Endpoint& dest) override;

 private:
  std::weak_ptr<App> app_;
};

// The system services and fixed times the controller uses; tests replace them.
struct Services {
  std::function<base::Error(const base::Logf&)> AllowInbound;
  std::function<std::pair<std::shared_ptr<platform::Tunnel>, base::Error>(const base::Logf&)> OpenTunnel;
  // Starts the capture engine on the tunnel.
  std::function<std::pair<std::shared_ptr<Engine>, base::Error>(std::shared_ptr<platform::Tunnel>,
                                                                 std::shared_ptr<tunnel::Dialer>, const base::Logf&)>
      StartEngine;
  // Redraws the pairing code (called at the end of bringUp and every third tick).
  std::function<void()> RefreshCode;
  base::Duration Tick = std::chrono::seconds(1);
  base::Duration ProbeLimit = std::chrono::seconds(4);
  base::Duration ActivateRetry = std::chrono::seconds(5);
};

// The platform's own services and the times above.
Services DefaultServices();

// What the controller holds that the page and the tests look at.
struct Observed {
  Status status;
  bool wantUp = false;
  bool everUp = false;
  bool active = false;
  std::string lastErr;
  std::string hint;
  std::string firewallErr;
  uint64_t bytesUp = 0;    // ended sessions plus the live ones
  uint64_t bytesDown = 0;
  bool proxyMode = false;  // up without a tunnel
  uint16_t tcpPort = 0;    // the link's ports while it is open
  uint16_t udpPort = 0;
};

class App : public std::enable_shared_from_this<App> {
  struct Private {
    explicit Private() = default;
  };

 public:
  App(const Private&, Config cfg, Services svc);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Brings everything up; at once and without error when already up.
  base::Error Connect();
  // Takes everything down; harmless when nothing is up.
  void Disconnect();

  Observed Observe() const;
  const Config& config() const { return cfg_; }
  // The link while Connect is in effect (for the pairing code and the page).
  std::shared_ptr<link::Link> Link() const;

  std::pair<std::shared_ptr<mux::Stream>, base::Error> DialTCP(const base::Context& ctx, const mux::Endpoint& dest);
  std::pair<std::shared_ptr<mux::Stream>, base::Error> DialUDP(const base::Context& ctx, const mux::Endpoint& dest);

 private:
  friend std::shared_ptr<App> New(Config cfg, Services svc);

  base::Error bringUp();
  void tearDown();
  void loop(std::shared_ptr<base::Signal> stop, std::shared_ptr<base::Signal> done);
  void wake();
  void syncLink();
  void foldStatsLocked(const std::shared_ptr<mux::Session>& t, const std::shared_ptr<mux::Session>& u);
  void probe();

  const Config cfg_;
  const Services svc_;

  std::mutex opMu_;  // held for the whole of Connect and of Disconnect; taken before mu_

  mutable std::mutex mu_;
  Status status_ = kIdle;
  bool wantUp_ = false;
  bool everUp_ = false;
  std::string lastErr_;
  std::string hint_;
  std::shared_ptr<link::Link> link_;
  std::shared_ptr<platform::Tunnel> tun_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<base::TCPListener> socksLn_;
  std::shared_ptr<base::Signal> socksDone_;  // set when Serve has returned
  bool active_ = false;
  std::shared_ptr<mux::Session> curT_;
  std::shared_ptr<mux::Session> curU_;
  uint64_t accUp_ = 0;
  uint64_t accDown_ = 0;
  base::TimePoint connectedAt_{};
  // The pairing code as the page shows it, drawn by RefreshCode.
  std::string code_;
  std::string qr_;  // PNG data URL
  std::vector<std::string> addresses_;
  std::string hotspot_;  // "yes", "no", "unknown" or empty
  int probeFails_ = 0;
  base::TimePoint activateRetryAt_{};
  std::shared_ptr<base::Signal> stopLoop_;
  std::shared_ptr<base::Signal> loopDone_;
  std::string firewallErr_;

  // linkChanged: a wake-up queue with room for one entry. wakeMu_ is a leaf
  // lock; the loop waits on wakeCond_ for a tick, a wake-up or its stop signal.
  std::mutex wakeMu_;
  std::condition_variable wakeCond_;
  bool linkChanged_ = false;
};

std::shared_ptr<App> New(Config cfg, Services svc = DefaultServices());

// The IP address of a TCP connection's end: IPv4-mapped becomes IPv4, zone
// and port are dropped. Anything but a TCP address gives nothing.
std::pair<base::IPAddr, bool> addrOf(const base::NetAddr& addr);

// settings.json: {"token":..,"tcpPort":..,"udpPort":..}, each left out when empty.
struct settings {
  std::string Token;
  uint16_t TCPPort = 0;
  uint16_t UDPPort = 0;
};
// Anything unreadable gives empty values.
settings loadSettings(const std::string& dir);
// Writes the file whole with 0600 into a 0700 folder; errors are ignored.
void saveSettings(const std::string& dir, const settings& s);
// The compact JSON text of the record.
std::string encodeSettings(const settings& s);

}  // namespace brivola::app
