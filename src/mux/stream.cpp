/*
 * Implements the mux stream on top of its session. The session's read task passes each peer frame
 * to handleFrame, which routes it to a per-type handler under mu_. Those handlers update state_,
 * the receive queue rq_ and the two flow-control counters. Read and ReadPacket drain rq_, while
 * Write and WritePacket send DATA through the session. mu_ guards all mutable state, and cond_ is
 * broadcast after every change so blocked readers, writers and openers re-check. Frames are
 * written, and the session's forget is called, only after mu_ is released. wlock_ lets only one
 * Write or CloseWrite run at a time.
 */
#include "mux/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "mux/session.h"

namespace brivola::mux {

Stream::Stream(const Private&, std::shared_ptr<Session> sess, uint32_t id, Endpoint dest, streamState initial)
    : sess_(std::move(sess)),
      id_(id),
      dest_(std::move(dest)),
      destText_(dest_.String()),
      // Credit goes back in steps of half the window, but at least every 64 KiB.
      creditThreshold_(std::min<uint32_t>(sess_->recvWindow_ / 2, kMaxCreditStep)),
      state_(initial) {
  // On T, recvCredit_ starts at the session's receive window, which Accept also advertises. On U
  // both counters stay 0 and are never consulted.
  if (sess_->kind_ == Kind::T) {
    recvCredit_ = sess_->recvWindow_;
    sendWindow_ = kDefaultSendWindow;
  }
}

bool Stream::isT() const { return sess_->kind_ == Kind::T; }

streamState Stream::State() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

// ---- frames from the peer (session read task) ----

const char* Stream::handleFrame(frameType t, Payload&& payload) {
  // A non-null reason resets the stream and is also returned, so the session can act on the
  // violation.
  const char* reason = nullptr;
  bool closedNow = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    bool wasClosed = state_ == streamState::closed;
    switch (t) {
      case frameType::SYN_ACK:
        reason = onSynAck(payload);
        break;
      case frameType::DATA:
        // DATA is allowed while accepting because the peer may send right after its SYN; it waits
        // in rq_ until read. readClosed is excluded because the peer has already sent FIN.
        if (state_ == streamState::open || state_ == streamState::writeClosed || state_ == streamState::accepting) {
          reason = onData(std::move(payload));
        } else {
          reason = "DATA in a state that cannot receive";
        }
        break;
      case frameType::WINDOW_UPDATE:
        reason = onWindowUpdate(payload);
        break;
      case frameType::FIN:
        reason = onFin();
        break;
      case frameType::RST:
        closeLocked(ErrStreamReset());
        break;
      case frameType::SYN:
        break;  // handled by the session
    }
    if (reason) closeLocked(ErrStreamReset());
    cond_.notify_all();
    // closedNow is true only on the transition into closed, so forget runs once per stream and
    // outside mu_.
    closedNow = !wasClosed && state_ == streamState::closed;
  }
  if (closedNow) sess_->forget(id_);
  return reason;
}

const char* Stream::onSynAck(const Payload& p) {
  if (state_ != streamState::opening) return "SYN_ACK on a stream that is not opening";
  // A status byte above kStatusConnectionRefused is malformed.
  if (p.empty() || p[0] > kStatusConnectionRefused) return "malformed SYN_ACK";
  // A refusal is a valid answer, not a violation: the stream closes with the open error and no
  // reason is returned.
  if (p[0] != kStatusOK) {
    closeLocked(NewOpenError(dest_, p[0]));
    return nullptr;
  }
  state_ = streamState::open;
  wasOpen_ = true;
  if (isT()) {
    sendWindow_ = kDefaultSendWindow;
    // The status byte may be followed by a 4-byte window. If that window is absent or zero, the
    // default stays.
    if (p.size() >= 5) {
      uint32_t w = getU32(p.data() + 1);
      if (w != 0) sendWindow_ = w;
    }
  }
  return nullptr;
}

const char* Stream::onData(Payload&& p) {
  if (isT()) {
    // Example: with 1000 bytes of credit left, a 1200-byte DATA is a violation, while an 800-byte
    // one leaves 200.
    if (p.size() > recvCredit_) return "DATA overran the receive window";
    recvCredit_ -= static_cast<uint32_t>(p.size());
  } else if (rq_.size() >= kDatagramQueue) {
    return nullptr;  // nobody reads: the datagram is lost, as UDP would lose it
  }
  sess_->bytesDown_.fetch_add(p.size(), std::memory_order_relaxed);
  // An empty T payload carries no bytes and is not queued; queued, it would let Read wake and
  // return 0 bytes with no error. On U an empty datagram is kept as a packet.
  if (!p.empty() || !isT()) rq_.push_back(std::move(p));
  return nullptr;
}

const char* Stream::onWindowUpdate(const Payload& p) {
  if (!isT() || p.size() != 4) return "bad WINDOW_UPDATE";
  if (state_ == streamState::opening || state_ == streamState::closed) return "WINDOW_UPDATE on a stream that is not open";
  // The sum is computed in 64 bits and then saturated, so 4294967000 plus 1000 clamps to
  // UINT32_MAX instead of wrapping.
  uint64_t w = uint64_t{sendWindow_} + getU32(p.data());
  sendWindow_ = static_cast<uint32_t>(std::min<uint64_t>(w, std::numeric_limits<uint32_t>::max()));
  return nullptr;
}

const char* Stream::onFin() {
  switch (state_) {
    case streamState::open:
      state_ = streamState::readClosed;
      remoteFin_ = true;
      return nullptr;
    case streamState::writeClosed:
      remoteFin_ = true;
      closeLocked(base::Error());  // both sides done: a clean end
      return nullptr;
    // A FIN before Accept is only recorded; Accept then opens the stream as readClosed.
    case streamState::accepting:
      if (finBeforeAccept_) return "second FIN";
      finBeforeAccept_ = true;
      remoteFin_ = true;
      return nullptr;
    default:
      return "FIN in a state that cannot receive it";
  }
}

// Returns true only on the first transition, and the first error is the one kept.
bool Stream::closeLocked(const base::Error& err) {
  if (state_ == streamState::closed) return false;
  state_ = streamState::closed;
  closeErr_ = err;
  return true;
}

void Stream::abort(const base::Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  closeLocked(err);
  cond_.notify_all();
}

// ---- waiting ----

void Stream::waitLocked(std::unique_lock<std::mutex>& l, base::TimePoint deadline) {
  // Deadline changes broadcast, so a waiter re-reads the deadline each round.
  if (deadline == base::kNoDeadline) {
    cond_.wait(l);
  } else {
    cond_.wait_until(l, deadline);
  }
}

base::Error Stream::readEndLocked() const {
  // EOF is checked before the close error, so a stream that ended cleanly after both FINs reads as
  // EOF. Callers reach this only with rq_ empty, so queued data always drains first.
  if (remoteFin_) return base::ErrEOF();
  if (state_ == streamState::closed) return closeErr_ ? closeErr_ : ErrStreamClosed();
  if (rdeadline_ != base::kNoDeadline && base::Now() >= rdeadline_) return base::ErrTimeout();
  return base::Error();
}

// ---- reading ----

uint32_t Stream::creditLocked(size_t n) {
  // consumed_ grows on every read. Credit is returned only while the peer may still send. Example:
  // with a threshold of 16384, reads of 10000 and then 7000 bytes give 0 and then 17000.
  consumed_ += static_cast<uint32_t>(n);
  if (state_ != streamState::open && state_ != streamState::writeClosed) return 0;
  // The zero check keeps a threshold of 0 from sending empty credit.
  if (consumed_ == 0 || consumed_ < creditThreshold_) return 0;
  uint32_t credit = consumed_;
  recvCredit_ += credit;
  consumed_ = 0;
  return credit;
}

std::pair<size_t, base::Error> Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, base::Error()};
  size_t n = 0;
  uint32_t credit = 0;
  {
    std::unique_lock<std::mutex> l(mu_);
    // Blocks only until one entry is queued, then copies across as many entries as fit. Example:
    // with a queue of 5 and 10 bytes and an 8-byte buffer, Read takes 5 bytes, then 3, leaving
    // roff_ at 3.
    while (rq_.empty()) {
      if (auto err = readEndLocked()) return {0, err};
      waitLocked(l, rdeadline_);
    }
    while (n < buf.size() && !rq_.empty()) {
      Payload& front = rq_.front();
      size_t k = std::min(front.size() - roff_, buf.size() - n);
      std::memcpy(buf.data() + n, front.data() + roff_, k);
      n += k;
      roff_ += k;
      if (roff_ == front.size()) {
        rq_.pop_front();
        roff_ = 0;
      }
    }
    if (isT()) credit = creditLocked(n);
  }
  if (credit != 0) {
    uint8_t w[4];
    putU32(w, credit);
    sess_->writeFrame(frameType::WINDOW_UPDATE, id_, w);  // a failure has ended the session already
  }
  return {n, base::Error()};
}

std::pair<Payload, base::Error> Stream::ReadPacket() {
  std::unique_lock<std::mutex> l(mu_);
  while (rq_.empty()) {
    if (auto err = readEndLocked()) return {Payload(), err};
    waitLocked(l, rdeadline_);
  }
  Payload p = std::move(rq_.front());
  rq_.pop_front();
  if (roff_ != 0) {  // a byte-mode Read took the front part already
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(roff_));
    roff_ = 0;
  }
  return {std::move(p), base::Error()};
}

// ---- writing ----

std::pair<size_t, base::Error> Stream::reserve(size_t remaining) {
  // On T the piece is debited from sendWindow_ before the frame is written. On U the whole
  // remainder goes out at once, as one DATA.
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    switch (state_) {
      case streamState::open:
      case streamState::readClosed:
        if (!isT()) return {remaining, base::Error()};
        if (sendWindow_ > 0) {
          // Example: with a 10000-byte window and 20000 bytes remaining, the piece is 10000 and
          // the window drops to 0, so the next round waits for WINDOW_UPDATE.
          size_t piece = std::min({size_t{sendWindow_}, kMaxDataPiece, remaining});
          sendWindow_ -= static_cast<uint32_t>(piece);
          return {piece, base::Error()};
        }
        break;
      case streamState::writeClosed:
        return {0, ErrStreamClosed()};
      case streamState::closed:
        return {0, closeErr_ ? closeErr_ : ErrStreamClosed()};
      case streamState::opening:
      case streamState::accepting:
        break;  // writes wait for the answer
    }
    // The deadline is re-checked each round, because WINDOW_UPDATE, state changes and deadline
    // changes all wake this wait.
    if (wdeadline_ != base::kNoDeadline && base::Now() >= wdeadline_) return {0, base::ErrTimeout()};
    waitLocked(l, wdeadline_);
  }
}

std::pair<size_t, base::Error> Stream::Write(std::span<const uint8_t> buf) {
  std::lock_guard<std::mutex> w(wlock_);
  size_t sent = 0;
  while (sent < buf.size()) {
    auto [piece, err] = reserve(buf.size() - sent);
    // The bytes already sent are reported together with the error.
    if (err) return {sent, err};
    if (auto werr = sess_->writeFrame(frameType::DATA, id_, buf.subspan(sent, piece))) return {sent, werr};
    sess_->bytesUp_.fetch_add(piece, std::memory_order_relaxed);
    sent += piece;
  }
  return {sent, base::Error()};
}

base::Error Stream::WritePacket(std::span<const uint8_t> datagram) {
  // No credit is reserved and wlock_ is not taken: the state is checked and one DATA is written.
  if (datagram.size() > kMaxPayload) return ErrFrameTooLarge();
  {
    std::lock_guard<std::mutex> l(mu_);
    switch (state_) {
      case streamState::open:
      case streamState::readClosed:
        break;
      case streamState::closed:
        return closeErr_ ? closeErr_ : ErrStreamClosed();
      default:
        return ErrStreamClosed();
    }
  }
  if (auto err = sess_->writeFrame(frameType::DATA, id_, datagram)) return err;
  sess_->bytesUp_.fetch_add(datagram.size(), std::memory_order_relaxed);
  return base::Error();
}

base::Error Stream::CloseWrite() {
  std::lock_guard<std::mutex> w(wlock_);
  bool fin = false;
  bool last = false;  // the peer has finished too: our FIN ends the stream
  {
    std::lock_guard<std::mutex> l(mu_);
    // From open the stream becomes writeClosed at once. readClosed is left as it is until the FIN
    // is out, as explained below.
    if (state_ == streamState::open) {
      state_ = streamState::writeClosed;
      fin = true;
      cond_.notify_all();
    } else if (state_ == streamState::readClosed) {
      fin = true;
      last = true;
    }
  }
  // In opening, accepting, writeClosed and closed no FIN is sent, and no error is returned.
  if (!fin) return base::Error();
  // When this FIN ends the stream, the stream stays read-closed (and
  // registered) until the FIN is on the wire. Closing it first would let a
  // WINDOW_UPDATE the peer sent meanwhile meet a closed stream and be answered
  // with RST, and that RST could overtake the FIN and throw away data the peer
  // has not read yet. wlock_ keeps our own writes out meanwhile.
  base::Error err = sess_->writeFrame(frameType::FIN, id_, {});
  if (last) {
    bool closedNow;
    {
      std::lock_guard<std::mutex> l(mu_);
      closedNow = closeLocked(base::Error());
      cond_.notify_all();
    }
    if (closedNow) sess_->forget(id_);
  }
  return err;
}

base::Error Stream::Close() {
  bool changed;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Unread data is discarded. Calling Close again changes nothing and still returns no error.
    changed = closeLocked(ErrStreamClosed());
    rq_.clear();
    roff_ = 0;
    cond_.notify_all();
  }
  if (changed) {
    sess_->forget(id_);
    // forget runs before the RST is written.
    sess_->writeFrame(frameType::RST, id_, {});  // a failure has ended the session already
  }
  return base::Error();
}

// ---- opening and accepting ----

base::Error Stream::WaitOpen(const base::Context& ctx) {
  // The callback takes mu_ before notifying, so a waiter between its ctx.Err check and cond_.wait
  // cannot miss the wakeup. The captured shared_ptr keeps the stream alive for the callback.
  auto stop = ctx.AfterFunc([self = shared_from_this()] {
    std::lock_guard<std::mutex> l(self->mu_);
    self->cond_.notify_all();
  });
  struct Stopper {
    std::function<bool()>& stop;
    ~Stopper() { stop(); }
  } stopper{stop};
  std::unique_lock<std::mutex> l(mu_);
  while (state_ == streamState::opening) {
    if (auto err = ctx.Err()) return err;
    cond_.wait(l);
  }
  // wasOpen_ reports success even if the stream has closed since it opened.
  if (wasOpen_) return base::Error();
  return closeErr_ ? closeErr_ : ErrStreamClosed();
}

base::Error Stream::Accept() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // answered_ makes only the first Accept or Reject act.
    if (state_ != streamState::accepting || answered_) return closeErr_ ? closeErr_ : ErrStreamClosed();
    answered_ = true;
  }
  uint8_t p[5] = {kStatusOK};
  size_t n = 1;
  if (isT()) {
    putU32(p + 1, sess_->recvWindow_);
    n = 5;
  }
  // Writers wait while the stream is accepting, so no DATA can overtake the SYN_ACK.
  if (auto err = sess_->writeFrame(frameType::SYN_ACK, id_, std::span<const uint8_t>(p, n))) return err;
  std::lock_guard<std::mutex> l(mu_);
  // State is re-checked because a frame may have closed the stream while the SYN_ACK was being
  // written.
  if (state_ == streamState::accepting) {
    state_ = finBeforeAccept_ ? streamState::readClosed : streamState::open;
    wasOpen_ = true;
    cond_.notify_all();
  }
  return base::Error();
}

base::Error Stream::Reject(uint8_t status) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (state_ != streamState::accepting || answered_) return closeErr_ ? closeErr_ : ErrStreamClosed();
    answered_ = true;
    closeLocked(ErrStreamClosed());
    rq_.clear();
    roff_ = 0;
    cond_.notify_all();
  }
  // The stream is forgotten before the refusal goes out.
  sess_->forget(id_);
  // Status 0 would read as success on the other side.
  uint8_t p[1] = {status == kStatusOK ? kStatusGeneralFailure : status};
  return sess_->writeFrame(frameType::SYN_ACK, id_, p);
}

// ---- deadlines ----

base::Error Stream::SetDeadline(base::TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  // Every setter broadcasts, so blocked readers and writers pick up the new deadline at once.
  rdeadline_ = t;
  wdeadline_ = t;
  cond_.notify_all();
  return base::Error();
}

base::Error Stream::SetReadDeadline(base::TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  rdeadline_ = t;
  cond_.notify_all();
  return base::Error();
}

base::Error Stream::SetWriteDeadline(base::TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  wdeadline_ = t;
  cond_.notify_all();
  return base::Error();
}

}  // namespace brivola::mux
