// The phone link: two TCP listeners on which the phone dials in, one for the
// T channel and one for the U channel. Each dial-in must start with the
// 16-byte pairing token; it then carries a mux session. The link keeps the
// current session of each kind; a newer dial-in of a kind replaces the older.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sync.h"
#include "mux/session.h"
#include "pairing/pairing.h"

namespace brivola::link {

inline constexpr int kGateSlots = 16;                          // handshakes in progress, both listeners
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(10);

struct Options {
  std::vector<uint8_t> Token;  // used only when exactly 16 bytes long; else a fresh one is made
  uint16_t TCPPort = 0;        // preferred port of the T listener (0: any)
  uint16_t UDPPort = 0;        // preferred port of the U listener, itself a TCP port (0: any)
  mux::Config Mux;             // for every session the link creates
  std::function<void()> OnChange;  // after a channel came up or went down
  base::Logf Logf;
};

class Link : public std::enable_shared_from_this<Link> {
  struct Private {
    explicit Private() = default;
  };

 public:
  Link(const Private&, Options opts, std::array<uint8_t, pairing::kTokenSize> token);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The ports actually bound: T, then U.
  std::pair<uint16_t, uint16_t> Ports() const;
  // The current T and U sessions, each possibly null.
  std::pair<std::shared_ptr<mux::Session>, std::shared_ptr<mux::Session>> Sessions() const;
  const std::array<uint8_t, pairing::kTokenSize>& Token() const { return token_; }
  // The pairing record for these (ranked) addresses.
  pairing::Pairing Pairing(const std::vector<std::string>& addresses) const;
  // Closes both listeners and ends both sessions. Logs nothing, does not call
  // OnChange; the second call does nothing. A link that is never closed keeps
  // listening: its tasks hold it alive.
  void Close();

 private:
  friend std::pair<std::shared_ptr<Link>, base::Error> Listen(Options opts);

  void acceptLoop(base::TCPListener& ln, mux::Kind kind);
  bool handshake(base::TCPConn& conn);
  void adopt(std::shared_ptr<base::TCPConn> conn, mux::Kind kind);
  void watch(std::shared_ptr<mux::Session> sess, mux::Kind kind);
  bool tryTakeSlot();
  void giveSlot();

  Options opts_;
  const std::array<uint8_t, pairing::kTokenSize> token_;
  std::unique_ptr<base::TCPListener> lnT_;
  std::unique_ptr<base::TCPListener> lnU_;
  std::atomic<int> gate_{0};  // slots taken

  mutable std::mutex mu_;
  std::shared_ptr<mux::Session> sessT_;  // guarded by mu_
  std::shared_ptr<mux::Session> sessU_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_

  base::WaitGroup acceptTasks_;
};

// Opens both listeners (falling back silently to system-chosen ports when the
// preferred ones cannot be bound) and starts accepting. On error nothing stays open.
std::pair<std::shared_ptr<Link>, base::Error> Listen(Options opts);

// Listens on all local addresses, IPv4 and IPv6, on port, or on a port the
// system chooses when that fails or port is 0. Only the second error is returned.
std::pair<std::unique_ptr<base::TCPListener>, base::Error> listenPreferring(uint16_t port);

}  // namespace brivola::link
