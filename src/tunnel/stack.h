// Inside the engine: lwIP behind one process-wide lock, its interface, and
// the stack's TCP and UDP endpoints wrapped as connections. lwIP keeps global
// state, so one engine at a time owns it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "base/net.h"
#include "base/sync.h"
#include "tunnel/engine.h"

#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace brivola::tunnel {

// Guards every call into lwIP and every field marked "under stackMu".
std::mutex& stackMu();


// One flow's 4-tuple: local is the destination the application dialled,
// remote the application's own address and port.
struct flowKey {
  base::IPAddrPort local, remote;
  friend bool operator==(const flowKey&, const flowKey&) = default;
};
struct flowKeyHash {
  size_t operator()(const flowKey& k) const noexcept {
    return std::hash<base::IPAddrPort>()(k.local) * 31 + std::hash<base::IPAddrPort>()(k.remote);
  }
};

// A connected stack TCP endpoint as a byte-stream connection. Bytes read are
// credited to the stack's receive window only at the next Read (or Close):
// by then the relay has written them on, so the window is the back-pressure.
class stackTCPConn : public base::Conn {
 public:
  stackTCPConn(struct tcp_pcb* pcb, flowKey key);  // under stackMu
  ~stackTCPConn() override;

  std::pair<size_t, base::Error> Read(std::span<uint8_t> buf) override;
  std::pair<size_t, base::Error> Write(std::span<const uint8_t> buf) override;
  base::Error CloseWrite() override;
  base::Error Close() override;
  base::NetAddr LocalAddr() const override { return {"tcp", key_.local.String()}; }
  base::NetAddr RemoteAddr() const override { return {"tcp", key_.remote.String()}; }
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;

  // The stack freed the endpoint (reset, abort, time-wait over).
  void forgetLocked();

 private:
  static err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t onSent(void* arg, struct tcp_pcb* pcb, u16_t len);
  static void onErr(void* arg, err_t err);
  void creditLocked();
  void releaseLocked();

  flowKey key_;
  // under stackMu
  struct tcp_pcb* pcb_;
  std::deque<struct pbuf*> rx_;
  size_t rxOff_ = 0;      // bytes of rx_.front() already read
  size_t uncredited_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  base::Error err_;
  base::TimePoint readDeadline_{}, writeDeadline_{};
  std::condition_variable cv_;
};

// A stack UDP endpoint bound to the destination and connected to the
// application: one datagram per read and per write.
class stackUDPConn {
 public:
  stackUDPConn(Engine::Impl* owner, struct udp_pcb* pcb, flowKey key);  // under stackMu
  ~stackUDPConn();

  std::pair<size_t, base::Error> Read(std::span<uint8_t> buf);
  base::Error Write(std::span<const uint8_t> datagram);
  base::Error SetReadDeadline(base::TimePoint t);
  base::Error Close();
  const flowKey& key() const { return key_; }

  void detachLocked();

 private:
  static void onRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port);
  void releaseLocked();

  Engine::Impl* owner_;
  flowKey key_;
  // under stackMu
  struct udp_pcb* pcb_;
  std::deque<struct pbuf*> rx_;
  size_t rxBytes_ = 0;
  bool closed_ = false;
  base::TimePoint readDeadline_{};
  std::condition_variable cv_;
};

// One held SYN: a connection request waiting for the dial.
struct tcpRequest {
  flowKey key;
  std::vector<uint8_t> syn;  // the whole IP packet, fed in again once the dial succeeded
  uint32_t seq = 0;
  // under stackMu
  struct tcp_pcb* npcb = nullptr;  // the stack's half-open connection, after the SYN went in
  std::shared_ptr<stackTCPConn> conn;
  bool failed = false;
  bool handshaking = false;
  std::condition_variable cv;
};

struct Engine::Impl {
  Engine* e = nullptr;
  struct netif netif {};
  // under stackMu
  bool up = false;
  std::unordered_map<flowKey, std::shared_ptr<tcpRequest>, flowKeyHash> pending;
  struct listener {
    struct tcp_pcb* pcb = nullptr;
    int refs = 0;
  };
  std::unordered_map<base::IPAddrPort, listener> listeners;
  std::unordered_map<flowKey, stackUDPConn*, flowKeyHash> udp;
  std::unordered_map<stackTCPConn*, bool> tcp;
  struct pbuf* reinjecting = nullptr;

  // The link endpoint's outbound queue.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::vector<uint8_t>> q;
  std::atomic<size_t> qtaken{0};  // taken by the pump, not yet written
  bool qclosed = false;

  base::Thread timer;
  base::Signal timerStop;

  // Under stackMu: the engine's part of the hooks.
  int input(struct pbuf* p, bool v6);
  err_t output(struct pbuf* p);
  bool acquireListenerLocked(const base::IPAddrPort& at);
  void releaseListenerLocked(const base::IPAddrPort& at);
  void sendResetLocked(const tcpRequest& r);
  // Refuses a request: resets the half-open connection, or answers the SYN with a RST.
  void abandonLocked(tcpRequest& r);
  std::shared_ptr<stackUDPConn> openUDPLocked(const flowKey& key);
  void feedLocked(std::span<const uint8_t> packet, bool reinject);
  void closeLocked();
};

// Takes lwIP for this engine (initialising it on first use) and brings its
// interface up; fails while another engine owns it. Under stackMu.
base::Error startStackLocked(Engine::Impl* impl, int mtu);
// Runs lwIP's timers until impl->timerStop is set.
void stackTimers(Engine::Impl* impl);

inline constexpr size_t kOutboundQueue = 1024;
inline constexpr size_t kMaxPendingTCP = 2048;

}  // namespace brivola::tunnel
