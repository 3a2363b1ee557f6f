/*
 * Runs the mux protocol over one transport connection. A read task decodes frames and routes each
 * one by stream id: to handleSyn for SYN, or to the registered stream. Every outgoing frame is
 * built and written whole under wmu_. RST answers go onto a bounded queue that a separate control
 * task drains, so the reader never waits on the transport. fail ends the session only once: it
 * records the first error, empties the stream table, stops the control queue, closes the
 * connection and aborts every stream with that error. Open and handleSyn both register a stream
 * before anything about it can reach the peer or the accept callback.
 */
#include "mux/session.h"

#include <cstring>

#include "mux/stream.h"

namespace brivola::mux {

const base::Error& ErrChannelClosed() {
  static const base::Error e = base::NewError("mux: channel closed");
  return e;
}
const base::Error& ErrStreamClosed() {
  static const base::Error e = base::NewError("mux: stream closed");
  return e;
}
const base::Error& ErrStreamReset() {
  static const base::Error e = base::NewError("mux: stream reset by the phone");
  return e;
}
const base::Error& ErrProbeNeedsTCP() {
  static const base::Error e = base::NewError("mux: probe needs the TCP channel");
  return e;
}

// A zero ReceiveWindow means the 1 MiB default. A zero or negative WriteTimeout means the 20 s
// default.
Session::Session(const Private&, std::shared_ptr<base::Conn> conn, Kind kind, Config cfg)
    : kind_(kind),
      conn_(std::move(conn)),
      recvWindow_(cfg.ReceiveWindow != 0 ? cfg.ReceiveWindow : kDefaultReceiveWindow),
      writeTO_(cfg.WriteTimeout > base::Duration::zero() ? cfg.WriteTimeout : base::Duration(kDefaultWriteTimeout)),
      logf_(std::move(cfg.Logf)),
      accept_(std::move(cfg.Accept)) {}

std::shared_ptr<Session> NewSession(std::shared_ptr<base::Conn> conn, Kind kind, Config cfg) {
  // make_shared gives the session shared ownership before either task starts. The tasks and
  // handleSyn rely on that ownership when they call shared_from_this.
  auto s = std::make_shared<Session>(Session::Private(), std::move(conn), kind, std::move(cfg));
  // Each task keeps the session alive until it stops; both stop once the session ends.
  base::Go([s] { s->readLoop(); });
  base::Go([s] { s->ctlLoop(); });
  return s;
}

base::Error Session::endedErr() const {
  // The acquire load pairs with the release store in fail. A reader that sees ended_ set therefore
  // also sees the err_ written before it.
  if (!ended_.load(std::memory_order_acquire)) return base::Error();
  return err_;
}

base::Error Session::Err() const {
  // Takes mu_ because fail may be writing err_ at the same moment. Returns an empty error while
  // the session runs.
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

SessionStats Session::Stats() const {
  SessionStats st;
  // The counters are read one by one, and the stream count under mu_. The result is not a single
  // consistent snapshot.
  st.BytesUp = bytesUp_.load(std::memory_order_relaxed);
  st.BytesDown = bytesDown_.load(std::memory_order_relaxed);
  st.Opened = opened_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> l(mu_);
  st.Streams = streams_.size();
  return st;
}

base::Error Session::Close() {
  // fail ignores every call after the first, so a later Close keeps the original ending error.
  fail(ErrChannelClosed());
  return base::Error();
}

void Session::fail(const base::Error& err) {
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    // This check under mu_ lets exactly one caller past. Later or concurrent calls return without
    // touching anything.
    if (ended_.load(std::memory_order_relaxed)) return;
    err_ = err;
    ended_.store(true, std::memory_order_release);
    // The table is swapped out so the streams can be aborted after every session lock is released.
    old.swap(streams_);
    done_.Set();
  }
  {
    std::lock_guard<std::mutex> l(ctlMu_);
    ctlStop_ = true;
    // Queued RSTs are dropped, and ctlLoop returns once it wakes and sees ctlStop_.
    ctl_.clear();
  }
  ctlCond_.notify_all();
  conn_->Close();  // also ends the read task
  // Every stream gets the same error the session ended with, so its pending Read or WaitOpen
  // reports that text.
  for (auto& [id, s] : old) s->abort(err);
}

base::Error Session::writeFrame(frameType t, uint32_t id, std::span<const uint8_t> payload) {
  // wmu_ is held for both assembly and write, so two frames never interleave on the wire. An
  // oversized payload is refused without ending the session.
  std::lock_guard<std::mutex> w(wmu_);
  if (payload.size() > kMaxPayload) return ErrFrameTooLarge();
  wbuf_.clear();
  appendFrame(wbuf_, t, id, payload);
  base::Error err = writeRaw(wbuf_);
  // A buffer grown far beyond a frame is not worth holding for the session's life.
  if (wbuf_.capacity() > kMaxKeptWriteBuffer) std::vector<uint8_t>().swap(wbuf_);
  return err;
}

base::Error Session::writeRaw(std::span<const uint8_t> b) {
  // Once the session has ended, nothing more is written and the ending error is returned. Any
  // transport write error ends the whole session, wrapped as "mux: transport write".
  if (auto err = endedErr()) return err;
  conn_->SetWriteDeadline(base::Now() + writeTO_);
  auto [n, err] = conn_->Write(b);
  if (err) {
    base::Error werr = base::Wrapf(err, "mux: transport write");
    fail(werr);
    return werr;
  }
  return base::Error();
}

void Session::sendControl(uint32_t id) {
  // Value-initialised, so the length field stays zero. An RST is a bare header: version, type,
  // then the id in bytes 2 to 5.
  std::array<uint8_t, kHeaderSize> f{};
  f[0] = kProtocolVersion;
  f[1] = static_cast<uint8_t>(frameType::RST);
  putU32(f.data() + 2, id);
  {
    std::lock_guard<std::mutex> l(ctlMu_);
    // The read task never waits for the transport: a full queue drops the frame.
    if (ctlStop_ || ctl_.size() >= kControlQueue) return;
    ctl_.push_back(f);
  }
  ctlCond_.notify_one();
}

void Session::ctlLoop() {
  for (;;) {
    std::array<uint8_t, kHeaderSize> f;
    {
      std::unique_lock<std::mutex> l(ctlMu_);
      // Stop takes priority over queued frames, which fail has already cleared.
      ctlCond_.wait(l, [this] { return ctlStop_ || !ctl_.empty(); });
      if (ctlStop_) return;
      f = ctl_.front();
      ctl_.pop_front();
    }
    // Only wmu_ is held during the write, not ctlMu_, so sendControl can keep queueing while a
    // write is stuck. The queue caps what accumulates. A failed write has already called fail, so
    // the task simply returns.
    std::lock_guard<std::mutex> w(wmu_);
    if (writeRaw(f)) return;
  }
}

std::shared_ptr<Stream> Session::lookup(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(id);
  // Returns a shared copy, so the stream stays valid even if forget removes it at the same moment.
  return it == streams_.end() ? nullptr : it->second;
}

void Session::forget(uint32_t id) {
  // Declared before the guard, so it is destroyed after the guard unlocks. A missing id is a
  // no-op, so forgetting a stream twice is harmless.
  std::shared_ptr<Stream> gone;  // released after mu_, never inside it
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  gone = std::move(it->second);
  streams_.erase(it);
}

void Session::readLoop() {
  // The loop runs until the first read or decode error.
  BufReader r(*conn_, kReadBufferSize);
  base::Error err;
  for (;;) {
    auto [f, e] = readFrame(r);
    if (e) {
      err = e;
      break;
    }
    dispatch(std::move(f));
  }
  // EOF at a frame boundary, or our own Close, counts as a clean end. EOF in the middle of a
  // frame, bad headers and other errors are wrapped as "mux: transport read". After Close, fail is
  // already ended and this call changes nothing.
  if (err.Is(base::ErrEOF()) || err.Is(base::ErrClosed())) {
    fail(ErrChannelClosed());
  } else {
    fail(base::Wrapf(err, "mux: transport read"));
  }
}

void Session::dispatch(Frame&& f) {
  // SYN is routed before the lookup, so duplicate ids are caught inside handleSyn.
  if (f.type == frameType::SYN) {
    handleSyn(std::move(f));
    return;
  }
  auto s = lookup(f.id);
  if (!s) {
    // No answer to a reset of a stream we do not know.
    if (f.type != frameType::RST) sendControl(f.id);
    return;
  }
  // A non-null reason marks a protocol violation. The reason is logged with the stream's
  // destination, and the stream is answered with RST.
  if (const char* reason = s->handleFrame(f.type, std::move(f.payload))) {
    logf_("stream %u (%s): %s", f.id, s->destText_.c_str(), reason);
    sendControl(f.id);
  }
}

void Session::handleSyn(Frame&& f) {
  // Without an Accept callback, every inbound SYN is logged and refused with RST.
  if (!accept_) {
    logf_("unexpected inbound SYN stream=%u", f.id);
    sendControl(f.id);
    return;
  }
  auto [dest, used, derr] = decodeEndpoint(f.payload);
  if (derr) {
    sendControl(f.id);
    return;
  }
  auto s = std::make_shared<Stream>(Stream::Private(), shared_from_this(), f.id, std::move(dest), streamState::accepting);
  // On T, four bytes after the endpoint carry the opener's window. For example, an 8-byte endpoint
  // followed by U32(40000) gives used 8 and size 12, so the window is 40000. A missing field or a
  // zero keeps the default.
  if (kind_ == Kind::T && f.payload.size() >= used + 4) {
    uint32_t w = getU32(f.payload.data() + used);
    if (w != 0) s->sendWindow_ = w;  // not yet shared: no lock needed
  }
  {
    std::unique_lock<std::mutex> l(mu_);
    if (ended_.load(std::memory_order_relaxed) || streams_.count(f.id) != 0) {
      // Unlocked before sendControl so that ctlMu_ is never taken while mu_ is held. An ended
      // session or a duplicate id gets RST, and the existing stream is left untouched.
      l.unlock();
      sendControl(f.id);
      return;
    }
    streams_.emplace(f.id, s);
  }
  opened_.fetch_add(1, std::memory_order_relaxed);
  // The callback runs on its own task so a slow callee cannot stall the reader. Capturing self
  // keeps the session alive until the callback returns.
  base::Go([self = shared_from_this(), s = std::move(s)]() mutable { self->accept_(std::move(s)); });
}

std::pair<std::shared_ptr<Stream>, base::Error> Session::Open(const Endpoint& dest) {
  auto [payload, err] = encode(dest);
  if (err) return {nullptr, err};
  // On T the SYN announces our receive window after the endpoint. The default 1048576 goes out as
  // 00 10 00 00.
  if (kind_ == Kind::T) {
    uint8_t w[4];
    putU32(w, recvWindow_);
    payload.insert(payload.end(), w, w + 4);
  }
  std::shared_ptr<Stream> s;
  uint32_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    // An ended session refuses to open and returns the error it ended with.
    if (ended_.load(std::memory_order_relaxed)) return {nullptr, err_};
    // Ids start at 1 and step by 2, so the streams we open are 1, 3, 5 and so on.
    id = nextID_;
    nextID_ += 2;
    s = std::make_shared<Stream>(Stream::Private(), shared_from_this(), id, dest, streamState::opening);
    streams_.emplace(id, s);
  }
  opened_.fetch_add(1, std::memory_order_relaxed);
  // Registered before the SYN leaves, so the answer always finds the stream.
  if (auto werr = writeFrame(frameType::SYN, id, payload)) return {nullptr, werr};
  return {std::move(s), base::Error()};
}

std::pair<std::shared_ptr<Stream>, base::Error> Session::Dial(const base::Context& ctx, const Endpoint& dest) {
  auto [s, err] = Open(dest);
  if (err) return {nullptr, err};
  if (auto werr = s->WaitOpen(ctx)) {
    s->Close();  // sends RST when the SYN is still unanswered
    return {nullptr, werr};
  }
  return {std::move(s), base::Error()};
}

namespace {

std::string trimSpace(std::string_view s) {
  // Input that is empty or all whitespace gives an empty string.
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::pair<std::string, base::Error> Session::Probe(const base::Context& ctx) {
  if (kind_ == Kind::U) return {std::string(), ErrProbeNeedsTCP()};
  auto [s, err] = Open(ProbeEndpoint());
  if (err) return {std::string(), err};
  struct Closer {
    std::shared_ptr<Stream> s;
    // Closes the stream on every return path. Declared before stopper, so the stream is closed
    // only after the context callback has been removed.
    ~Closer() { s->Close(); }
  } closer{s};

  if (auto werr = s->WaitOpen(ctx)) {
    // A refusal is still an answer: the phone is alive.
    if (werr.As<OpenError>()) return {std::string(), base::Error()};
    return {std::string(), werr};
  }
  // The read below must not outlive the caller's limit.
  auto stop = ctx.AfterFunc([st = s] { st->Close(); });
  struct Stopper {
    std::function<bool()>& stop;
    ~Stopper() { stop(); }
  } stopper{stop};

  constexpr size_t kMax = 1024;
  uint8_t buf[kMax];
  size_t total = 0;
  base::Error rerr;
  // The loop ends when the 1024-byte buffer fills, leaving rerr empty, or at the first read error.
  while (total < kMax) {
    auto [n, e] = s->Read(std::span<uint8_t>(buf + total, kMax - total));
    total += n;
    if (e) {
      rerr = e;
      break;
    }
  }
  // Any bytes received count as an answer even if the context then closed the stream. For example,
  // "BV " followed by a timeout gives "BV". A clean EOF with no bytes gives an empty text.
  if (!rerr || rerr.Is(base::ErrEOF()) || total > 0) {
    return {trimSpace(std::string_view(reinterpret_cast<const char*>(buf), total)), base::Error()};
  }
  // A Read that failed because the context closed the stream reports the context's error, not the
  // stream-closed error.
  if (auto cerr = ctx.Err()) return {std::string(), cerr};
  return {std::string(), rerr};
}

}  // namespace brivola::mux
