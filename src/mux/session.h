// A mux session: the mux protocol over one transport connection (one channel).
// It reads every frame and hands it to its stream, writes every outgoing frame
// whole, answers protocol violations with RST through a small control queue,
// opens streams, optionally accepts streams the peer opens, and ends every
// stream with its own error when it ends.
//
// Locks, in the only order they are ever nested:
//   stream wlock_ -> session wmu_ -> (fail path only) session mu_ -> stream mu_
// mu_ is held for table work only and never while writing; a stream's mu_ is
// never held while a frame is written.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sync.h"
#include "mux/endpoint.h"
#include "mux/frame.h"

namespace brivola::mux {

class Stream;

inline constexpr uint32_t kDefaultReceiveWindow = 1048576;
inline constexpr uint32_t kDefaultSendWindow = 262144;
inline constexpr auto kDefaultWriteTimeout = std::chrono::seconds(20);
inline constexpr size_t kMaxDataPiece = 32768;        // DATA payload the sender puts in one frame (T)
inline constexpr size_t kControlQueue = 256;          // queued RST frames
inline constexpr size_t kReadBufferSize = 131072;     // transport read buffer
inline constexpr size_t kMaxKeptWriteBuffer = 131072; // larger assembly buffers are not kept
inline constexpr size_t kDatagramQueue = 256;         // unread datagrams per U stream
inline constexpr uint32_t kMaxCreditStep = 65536;     // largest WINDOW_UPDATE the reader waits for

struct Config {
  // Bytes the peer may send on one T stream before more credit is granted (0: 1 MiB).
  uint32_t ReceiveWindow = 0;
  // Deadline for each single transport write (0: 20 s).
  base::Duration WriteTimeout{};
  base::Logf Logf;
  // Called on a thread of its own for each stream the peer opens; the callee
  // answers with Stream::Accept or Stream::Reject. Unset: inbound streams are refused.
  std::function<void(std::shared_ptr<Stream>)> Accept;
};

struct SessionStats {
  uint64_t BytesUp = 0;    // DATA payload bytes sent
  uint64_t BytesDown = 0;  // DATA payload bytes received and accepted by a stream
  size_t Streams = 0;      // streams registered now
  uint64_t Opened = 0;     // streams registered so far
};

// Errors of sessions and streams; callers test with Error::Is.
const base::Error& ErrChannelClosed();  // "mux: channel closed"
const base::Error& ErrStreamClosed();   // "mux: stream closed"
const base::Error& ErrStreamReset();    // "mux: stream reset by the phone"
const base::Error& ErrProbeNeedsTCP();  // "mux: probe needs the TCP channel"

class Session : public std::enable_shared_from_this<Session> {
  struct Private {
    explicit Private() = default;
  };  // keeps construction to NewSession

 public:
  Session(const Private&, std::shared_ptr<base::Conn> conn, Kind kind, Config cfg);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends SYN and returns at once; the stream is registered before the SYN leaves.
  std::pair<std::shared_ptr<Stream>, base::Error> Open(const Endpoint& dest);
  // Open, then waits for the answer; on any failure the stream is closed.
  std::pair<std::shared_ptr<Stream>, base::Error> Dial(const base::Context& ctx, const Endpoint& dest);
  // Liveness check on the T channel: the probe text (trimmed), or an error. A
  // refusal counts as alive and gives an empty text.
  std::pair<std::string, base::Error> Probe(const base::Context& ctx);
  // Ends the session with "mux: channel closed". Always returns no error.
  base::Error Close();
  const base::Signal& Done() const { return done_; }
  base::Error Err() const;
  SessionStats Stats() const;
  base::NetAddr LocalAddr() const { return conn_->LocalAddr(); }
  base::NetAddr RemoteAddr() const { return conn_->RemoteAddr(); }
  Kind ChannelKind() const { return kind_; }
  uint32_t ReceiveWindow() const { return recvWindow_; }

 private:
  friend class Stream;
  friend std::shared_ptr<Session> NewSession(std::shared_ptr<base::Conn> conn, Kind kind, Config cfg);

  base::Error writeFrame(frameType t, uint32_t id, std::span<const uint8_t> payload);
  base::Error writeRaw(std::span<const uint8_t> b);  // wmu_ held
  void sendControl(uint32_t id);
  std::shared_ptr<Stream> lookup(uint32_t id);
  void forget(uint32_t id);
  void fail(const base::Error& err);
  // The ending error once the session has ended, else none. Lock-free: err_
  // is written once, before ended_ is set.
  base::Error endedErr() const;

  void readLoop();
  void dispatch(Frame&& f);
  void handleSyn(Frame&& f);
  void ctlLoop();

  const Kind kind_;
  const std::shared_ptr<base::Conn> conn_;
  const uint32_t recvWindow_;
  const base::Duration writeTO_;
  const base::Logf logf_;
  const std::function<void(std::shared_ptr<Stream>)> accept_;

  std::mutex wmu_;
  std::vector<uint8_t> wbuf_;  // guarded by wmu_

  std::mutex ctlMu_;
  std::condition_variable ctlCond_;
  std::deque<std::array<uint8_t, kHeaderSize>> ctl_;  // guarded by ctlMu_
  bool ctlStop_ = false;                               // guarded by ctlMu_

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;  // guarded by mu_
  uint32_t nextID_ = 1;                                            // guarded by mu_
  base::Error err_;                                                // written once under mu_
  std::atomic<bool> ended_{false};
  base::Signal done_;

  std::atomic<uint64_t> bytesUp_{0};
  std::atomic<uint64_t> bytesDown_{0};
  std::atomic<uint64_t> opened_{0};
};

// Starts a session over conn (which it owns from now on): its read task and
// its control-writer task run until the session ends.
std::shared_ptr<Session> NewSession(std::shared_ptr<base::Conn> conn, Kind kind, Config cfg);

}  // namespace brivola::mux
