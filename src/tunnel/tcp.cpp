// The TCP relay: one held SYN becomes one dial through the phone; the
// handshake with the application completes only once the phone accepted.
#include <chrono>
#include <memory>

#include "tunnel/engine.h"
#include "tunnel/stack.h"

namespace brivola::tunnel {

namespace {

using namespace std::chrono_literals;

// How long the application gets to finish its handshake once its SYN was
// answered.
constexpr base::Duration kHandshakeLimit = 20s;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
}

}  // namespace

void Engine::startTCP(std::shared_ptr<tcpRequest> req) {
  auto self = shared_from_this();
  base::Go([self, req] { self->handleTCP(req); });
}

void Engine::handleTCP(std::shared_ptr<tcpRequest> req) {
  mux::Endpoint dest = mux::IPEndpoint(req->key.local.addr, req->key.local.port);
  tcpSeen_++;

  std::shared_ptr<TCPStream> stream;
  base::Error err;
  {
    auto [dctx, dcancel] = base::WithTimeout(ctx_, opts_.DialTimeout);
    std::tie(stream, err) = dialer_->DialTCP(dctx, dest);
    dcancel();
    if (!err && !stream) err = base::NewError("tunnel: the dialer returned no stream");
  }
  if (err) {
    if (!ctx_.Done()) opts_.Logf("open FAILED %s: %s", dest.String().c_str(), err.Text().c_str());
    std::lock_guard<std::mutex> l(stackMu());
    stack_->sendResetLocked(*req);
    if (stack_->up) stack_->pending.erase(req->key);
    return;
  }

  // The phone accepted: let the stack answer the held SYN from the dialled
  // address and wait for the application's side of the handshake.
  std::shared_ptr<stackTCPConn> conn;
  {
    std::unique_lock<std::mutex> l(stackMu());
    Impl& s = *stack_;
    bool listening = s.acquireListenerLocked(req->key.local);
    if (listening) {
      req->handshaking = true;
      s.feedLocked(req->syn, true);
      req->cv.wait_until(l, base::Now() + kHandshakeLimit, [&] { return req->conn || req->failed || !s.up; });
    }
    conn = req->conn;
    if (!conn) s.abandonLocked(*req);
    if (s.up) {
      s.pending.erase(req->key);
      if (listening) s.releaseListenerLocked(req->key.local);
    }
  }
  if (!conn) {
    stream->Close();
    return;
  }
  tcpFlows_++;
  relayTCP(conn, stream);
  tcpFlows_--;
}

base::Error copyCounting(base::Conn& dst, base::Conn& src, std::atomic<int64_t>& lastActivity) {
  // Not filled in advance: an idle flow's buffer costs address space only.
  constexpr size_t kBuf = 32768;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBuf);
  for (;;) {
    auto [n, rerr] = src.Read(std::span<uint8_t>(buf.get(), kBuf));
    if (n > 0) {
      lastActivity.store(nowNanos());
      auto [w, werr] = dst.Write(std::span<const uint8_t>(buf.get(), n));
      if (werr) return werr;
    }
    if (rerr) {
      if (rerr.Is(base::ErrEOF())) return {};
      return rerr;
    }
  }
}

void Engine::relayTCP(std::shared_ptr<base::Conn> conn, std::shared_ptr<TCPStream> stream) {
  struct state {
    std::atomic<int64_t> last{0};
    std::atomic<bool> halfClosed{false};
    base::Signal done;
    base::WaitGroup copies;
  };
  auto st = std::make_shared<state>();
  st->last.store(nowNanos());
  st->copies.Add(2);
  base::Go([st, conn, stream] {
    if (copyCounting(*stream, *conn, st->last)) {
      st->done.Set();
    } else {
      st->halfClosed.store(true);
      stream->CloseWrite();
    }
    st->copies.Done();
  });
  base::Go([st, conn, stream] {
    if (copyCounting(*conn, *stream, st->last)) {
      st->done.Set();
    } else {
      st->halfClosed.store(true);
      conn->CloseWrite();
    }
    st->copies.Done();
  });
  base::Go([st] {
    st->copies.Wait();
    st->done.Set();
  });

  auto stopWatch = ctx_.AfterFunc([st] { st->done.Set(); });
  base::Duration period = std::min<base::Duration>(opts_.HalfClosedIdle / 2, 5s);
  base::TimePoint tick = base::Now() + period;
  while (!st->done.WaitUntil(tick)) {
    tick += period;
    auto idle = std::chrono::nanoseconds(nowNanos() - st->last.load());
    auto limit = st->halfClosed.load() ? opts_.HalfClosedIdle : opts_.OpenIdle;
    if (idle > limit) break;
  }
  stream->Close();
  conn->Close();
  st->copies.Wait();
  stopWatch();
}

}  // namespace brivola::tunnel
