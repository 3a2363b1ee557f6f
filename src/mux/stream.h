// A mux stream: one flow inside a session. On the T channel a reliable byte
// stream with half close and credit-based flow control; on the U channel a
// datagram pipe. It is a complete connection (base::Conn), so TLS and HTTP can
// run over it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "mux/endpoint.h"
#include "mux/frame.h"

namespace brivola::mux {

class Session;

enum class streamState : uint8_t {
  opening = 0,      // SYN sent, no answer yet
  open = 1,         // both directions open
  writeClosed = 2,  // we sent FIN; the peer may still send
  readClosed = 3,   // the peer sent FIN; we may still send
  closed = 4,       // final; closeErr_ says why
  accepting = 5,    // the peer sent SYN; waiting for Accept or Reject
};

class Stream : public base::Conn, public std::enable_shared_from_this<Stream> {
  struct Private {
    explicit Private() = default;
  };  // keeps construction to the session

 public:
  Stream(const Private&, std::shared_ptr<Session> sess, uint32_t id, Endpoint dest, streamState initial);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const { return id_; }
  const Endpoint& Dest() const { return dest_; }

  // base::Conn. Read gives queued bytes first, then ErrEOF after the peer's FIN,
  // the close error, or ErrTimeout at the read deadline. Write sends DATA of at
  // most 32768 bytes each within the peer's credit (one DATA per Write on U).
  std::pair<size_t, base::Error> Read(std::span<uint8_t> buf) override;
  std::pair<size_t, base::Error> Write(std::span<const uint8_t> buf) override;
  base::Error CloseWrite() override;
  base::Error Close() override;
  base::NetAddr LocalAddr() const override { return {"brivola-mux", "mux"}; }
  base::NetAddr RemoteAddr() const override { return {"brivola-mux", destText_}; }
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;

  // Datagrams (U channel): one whole DATA payload each.
  std::pair<Payload, base::Error> ReadPacket();
  base::Error WritePacket(std::span<const uint8_t> datagram);

  // Waits for the peer's answer to our SYN: none once accepted (even if the
  // stream has closed since), else the OpenError, the reset or close error, or
  // the context's error (the stream then stays opening).
  base::Error WaitOpen(const base::Context& ctx);

  // Inbound streams: answer the peer's SYN. Accept sends SYN_ACK status 0 (on T
  // with our receive window); Reject sends SYN_ACK with the status (0 becomes
  // general failure) and closes the stream. Only the first answer counts.
  base::Error Accept();
  base::Error Reject(uint8_t status);

  streamState State() const;

 private:
  friend class Session;

  // Called on the session's read task: acts on one frame, returns the
  // violation reason (nullptr when none).
  const char* handleFrame(frameType t, Payload&& payload);
  void abort(const base::Error& err);

  const char* onSynAck(const Payload& p);
  const char* onData(Payload&& p);
  const char* onWindowUpdate(const Payload& p);
  const char* onFin();
  bool closeLocked(const base::Error& err);
  base::Error readEndLocked() const;
  std::pair<size_t, base::Error> reserve(size_t remaining);
  uint32_t creditLocked(size_t n);
  void waitLocked(std::unique_lock<std::mutex>& l, base::TimePoint deadline);
  bool isT() const;

  const std::shared_ptr<Session> sess_;
  const uint32_t id_;
  const Endpoint dest_;
  const std::string destText_;
  const uint32_t creditThreshold_;

  std::mutex wlock_;  // one Write or CloseWrite at a time; taken before mu_

  mutable std::mutex mu_;
  std::condition_variable cond_;
  streamState state_;
  bool wasOpen_ = false;
  bool answered_ = false;  // Accept or Reject has been called
  base::Error closeErr_;
  bool finBeforeAccept_ = false;
  std::deque<Payload> rq_;
  size_t roff_ = 0;
  bool remoteFin_ = false;
  uint32_t recvCredit_ = 0;
  uint32_t consumed_ = 0;
  uint32_t sendWindow_ = 0;
  base::TimePoint rdeadline_{};
  base::TimePoint wdeadline_{};
};

}  // namespace brivola::mux
