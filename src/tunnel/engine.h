// The capture engine: a user-space TCP/IP stack (lwIP) on a packet Device.
// Every TCP connection and UDP flow that arrives, whatever its destination, is
// terminated by the stack and relayed as one flow opened through a Dialer;
// DNS queries to port 53 are answered through a Resolver.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sync.h"
#include "mux/endpoint.h"
#include "tunnel/device.h"
#include "tunnel/dns.h"

namespace brivola::tunnel {

// A byte-stream flow through the phone. It is a whole network connection, so
// that TLS and HTTP can run over it (the DNS-over-HTTPS client does).
using TCPStream = base::Conn;

// A datagram flow through the phone.
class UDPStream {
 public:
  virtual ~UDPStream() = default;
  // Blocks for the next datagram from the phone.
  virtual std::pair<std::vector<uint8_t>, base::Error> ReadPacket() = 0;
  virtual base::Error WritePacket(std::span<const uint8_t> datagram) = 0;
  // Ends the flow; a blocked ReadPacket returns an error.
  virtual base::Error Close() = 0;
};

// Opens flows through the phone; returns once the phone accepted, refused
// (an OpenError) or the context ended.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual std::pair<std::shared_ptr<TCPStream>, base::Error> DialTCP(const base::Context& ctx,
                                                                     const mux::Endpoint& dest) = 0;
  virtual std::pair<std::shared_ptr<UDPStream>, base::Error> DialUDP(const base::Context& ctx,
                                                                     const mux::Endpoint& dest) = 0;
};

struct Options {
  int MTU = 0;                          // 1500
  std::vector<base::IPPrefix> Local;    // UDP to these is refused, except port 53
  std::shared_ptr<tunnel::Resolver> Resolver;  // the DNS-over-HTTPS resolver
  base::Logf Logf;                      // discards
  base::Duration DialTimeout{};         // 11 s
  base::Duration HalfClosedIdle{};      // 30 s
  base::Duration OpenIdle{};            // 300 s
  base::Duration UDPIdle{};             // 60 s
};

// Fills every zero field of o with its default (the resolver excepted, which
// Start makes from the dialer).
Options withDefaults(Options o);

struct EngineStats {
  int64_t TCPFlows = 0;   // TCP flows being relayed now
  int64_t UDPFlows = 0;   // UDP flows being relayed now (port 53 not counted)
  uint64_t DNSCount = 0;  // DNS query datagrams received
  uint64_t TCPSeen = 0;   // TCP connection requests since Start
};

class Engine;
struct flowKey;
enum class udpVerdict { refused, taken, dropped };
class stackTCPConn;
class stackUDPConn;
struct tcpRequest;

// Starts an engine on dev. On failure dev stays the caller's to close.
std::pair<std::shared_ptr<Engine>, base::Error> Start(std::shared_ptr<Device> dev, std::shared_ptr<Dialer> dialer,
                                                      Options opts);

// An address as the stack reports it (4 or 16 bytes) as an IP address; an
// IPv4-mapped IPv6 address becomes IPv4; any other length the invalid address.
base::IPAddr addrOf(std::span<const uint8_t> b);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine();
  // Stops the engine: cancels every flow, closes the device, waits for the
  // pumps and aborts every stack endpoint. A second call does nothing.
  void Close();
  // The four counters, each read on its own.
  EngineStats Stats() const;
  const Options& options() const { return opts_; }

  struct Impl;

 private:
  friend std::pair<std::shared_ptr<Engine>, base::Error> Start(std::shared_ptr<Device>, std::shared_ptr<Dialer>,
                                                               Options);
  friend struct Impl;
  Engine() = default;

  void pumpInbound();
  void pumpOutbound();
  // Under stackMu, from the stack's input: start a task for a held SYN.
  void startTCP(std::shared_ptr<tcpRequest> req);
  void handleTCP(std::shared_ptr<tcpRequest> req);
  void relayTCP(std::shared_ptr<base::Conn> conn, std::shared_ptr<TCPStream> stream);
  // Under stackMu, from the stack's input: the first datagram of a flow.
  udpVerdict handleUDP(const flowKey& key);
  void relayUDP(std::shared_ptr<stackUDPConn> conn, mux::Endpoint dest);
  void serveDNS(std::shared_ptr<stackUDPConn> conn);

  std::shared_ptr<Device> dev_;
  std::shared_ptr<Dialer> dialer_;
  Options opts_;
  std::unique_ptr<Impl> stack_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::WaitGroup wg_;

  std::atomic<int64_t> tcpFlows_{0};
  std::atomic<int64_t> udpFlows_{0};
  std::atomic<uint64_t> dnsCount_{0};
  std::atomic<uint64_t> tcpSeen_{0};

  std::atomic<bool> closed_{false};
};

// Copies src to dst until src ends, refreshing lastActivity (nanoseconds on
// the monotonic clock) on every read that returned bytes. No error when src
// reached its end.
base::Error copyCounting(base::Conn& dst, base::Conn& src, std::atomic<int64_t>& lastActivity);

}  // namespace brivola::tunnel
