// Network connections with blocking operations, deadlines and a Close that
// wakes a blocked Read or Write at once from any thread. Portable across POSIX
// sockets and Winsock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"

namespace brivola::base {

// A connection-like address: the network's name and the address text.
struct NetAddr {
  std::string network;  // "tcp", "udp", "brivola-mux", ...
  std::string text;     // "127.0.0.1:8080", "mux", ...
  const std::string& String() const { return text; }
};

// A byte-stream connection: TCP connections, mux streams and TLS connections
// all satisfy it.
//
// Read returns at least one byte, or an error: ErrEOF at the clean end of the
// stream, ErrClosed after a local Close, ErrTimeout (Timeout() true) when the
// read deadline passes. Write writes all bytes or returns how many it wrote and
// the error. Deadlines are absolute times; kNoDeadline removes them; a deadline
// in the past fails the next blocking wait at once; moving a deadline while an
// operation waits takes effect at once.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::pair<size_t, Error> Read(std::span<uint8_t> buf) = 0;
  virtual std::pair<size_t, Error> Write(std::span<const uint8_t> buf) = 0;
  // Half close: the peer reads the end of stream; reading goes on.
  virtual Error CloseWrite() = 0;
  // Closes both directions; wakes blocked operations. Safe to call twice.
  virtual Error Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

// Reads exactly buf.size() bytes: ErrEOF when the stream ended before the first
// byte, ErrUnexpectedEOF when it ended part-way, otherwise the read's error.
Error ReadFull(Conn& c, std::span<uint8_t> buf);
// Copies from src to dst until src ends (ErrEOF is success). Returns the bytes
// copied, and the first read or write error other than the clean end.
std::pair<uint64_t, Error> Copy(Conn& dst, Conn& src);

class TCPConn : public Conn {
 public:
  virtual Error SetNoDelay(bool on) = 0;
  // Turns TCP keep-alive on with this idle time and probe interval (off when period is zero).
  virtual Error SetKeepAlive(Duration period) = 0;
  virtual IPAddrPort LocalAddrPort() const = 0;
  virtual IPAddrPort RemoteAddrPort() const = 0;
};

class TCPListener {
 public:
  virtual ~TCPListener() = default;
  // Blocks for the next connection; ErrClosed once the listener is closed.
  virtual std::pair<std::shared_ptr<TCPConn>, Error> Accept() = 0;
  // Wakes a blocked Accept. Safe to call twice.
  virtual Error Close() = 0;
  virtual NetAddr Addr() const = 0;
  virtual uint16_t Port() const = 0;
};

// Listens on "host:port". An empty host (":0", ":5000") listens on all local
// addresses, IPv4 and IPv6 (one dual-stack socket); port 0 picks a free port.
std::pair<std::unique_ptr<TCPListener>, Error> ListenTCP(std::string_view hostport);

// Dials "host:port" (host a literal address or a name, resolved by the system)
// and gives up when ctx ends.
std::pair<std::shared_ptr<TCPConn>, Error> DialTCP(const Context& ctx, std::string_view hostport);

// A UDP socket, bound (ListenUDP) or connected (DialUDP).
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // One datagram; truncated to buf's size. Blocks under the read deadline.
  virtual std::tuple<size_t, IPAddrPort, Error> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual Error WriteTo(std::span<const uint8_t> buf, const IPAddrPort& to) = 0;
  // For a connected socket.
  virtual std::pair<size_t, Error> Read(std::span<uint8_t> buf) = 0;
  virtual Error Write(std::span<const uint8_t> buf) = 0;
  virtual Error Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual IPAddrPort LocalAddrPort() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

std::pair<std::unique_ptr<UDPConn>, Error> ListenUDP(std::string_view hostport);
std::pair<std::unique_ptr<UDPConn>, Error> DialUDP(const Context& ctx, std::string_view hostport);

// Resolves a host name (or literal) with the system resolver.
std::pair<std::vector<IPAddr>, Error> LookupHost(const Context& ctx, std::string_view host);

// Errors from the operating system keep their number for tests of kind.
class SysError : public ErrorImpl {
 public:
  SysError(std::string op, int code, std::string text) : op_(std::move(op)), code_(code), text_(std::move(text)) {}
  std::string Message() const override { return op_.empty() ? text_ : op_ + ": " + text_; }
  int Code() const { return code_; }
  bool ConnectionRefused() const;
  bool HostUnreachable() const;  // host or network unreachable, name not found
  bool IsTimeout() const override;  // the system's own time-out (connection timed out)

 private:
  std::string op_;
  int code_;
  std::string text_;
};

}  // namespace brivola::base
