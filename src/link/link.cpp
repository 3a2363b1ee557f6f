/*
 * Runs the phone link. Listen binds a T listener and a U listener, then starts one accept loop for
 * each on a detached thread. Each accepted connection takes one of kGateSlots shared handshake
 * slots and must present the pairing token within kHandshakeTimeout. adopt then turns it into a
 * mux session stored under mu_, and that session replaces and closes any earlier one of its kind.
 * watch clears the slot when its session ends, unless a replacement or Close got there first.
 */
#include "link/link.h"

#include <string>

namespace brivola::link {

Link::Link(const Private&, Options opts, std::array<uint8_t, pairing::kTokenSize> token)
    : opts_(std::move(opts)), token_(token) {}

std::pair<std::unique_ptr<base::TCPListener>, base::Error> listenPreferring(uint16_t port) {
  if (port != 0) {
    auto [ln, err] = base::ListenTCP(":" + std::to_string(port));
    if (!err) return {std::move(ln), base::Error()};
    // Taken by another program, or not ours to bind: any port will do, the
    // pairing code carries whatever we got.
  }
  return base::ListenTCP(":0");
}

std::pair<std::shared_ptr<Link>, base::Error> Listen(Options opts) {
  if (!opts.OnChange) opts.OnChange = [] {};
  std::array<uint8_t, pairing::kTokenSize> token{};
  // Any other length is ignored in favour of a fresh token; an empty, 15-byte or 17-byte token all
  // get one.
  if (opts.Token.size() == token.size()) {
    std::copy(opts.Token.begin(), opts.Token.end(), token.begin());
  } else {
    token = pairing::NewToken();
  }

  auto [lnT, errT] = listenPreferring(opts.TCPPort);
  if (errT) return {nullptr, errT};
  auto [lnU, errU] = listenPreferring(opts.UDPPort);
  if (errU) {
    // The T listener is already bound, so it is closed here to leave nothing open on error.
    lnT->Close();
    return {nullptr, errU};
  }

  auto l = std::make_shared<Link>(Link::Private(), std::move(opts), token);
  l->lnT_ = std::move(lnT);
  l->lnU_ = std::move(lnU);
  // This is counted before either loop starts, so Close always waits for both loops to call Done.
  l->acceptTasks_.Add(2);
  base::Go([l] { l->acceptLoop(*l->lnT_, mux::Kind::T); });
  base::Go([l] { l->acceptLoop(*l->lnU_, mux::Kind::U); });
  return {l, base::Error()};
}

std::pair<uint16_t, uint16_t> Link::Ports() const { return {lnT_->Port(), lnU_->Port()}; }

std::pair<std::shared_ptr<mux::Session>, std::shared_ptr<mux::Session>> Link::Sessions() const {
  std::lock_guard<std::mutex> l(mu_);
  return {sessT_, sessU_};
}

pairing::Pairing Link::Pairing(const std::vector<std::string>& addresses) const {
  auto [t, u] = Ports();
  return pairing::Pairing{addresses, t, u, token_};
}

void Link::Close() {
  std::shared_ptr<mux::Session> t, u;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    t = std::move(sessT_);
    u = std::move(sessU_);
    sessT_.reset();
    sessU_.reset();
  }
  // Closing the listeners makes Accept fail, which ends each loop. A handshake already started may
  // still reach adopt, which sees closed_ and closes its new session.
  lnT_->Close();
  lnU_->Close();
  acceptTasks_.Wait();
  if (t) t->Close();
  if (u) u->Close();
}

bool Link::tryTakeSlot() {
  int n = gate_.load();
  // compare_exchange_weak reloads n on failure, including a spurious one. The loop therefore
  // retries until it claims a slot below the limit or finds all 16 held, in which case the 17th
  // dial-in gets false.
  while (n < kGateSlots) {
    if (gate_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void Link::giveSlot() { gate_.fetch_sub(1); }

void Link::acceptLoop(base::TCPListener& ln, mux::Kind kind) {
  while (true) {
    auto [conn, err] = ln.Accept();
    if (err) break;  // the listener was closed
    if (!tryTakeSlot()) {
      // A flood of dial-ins: the phone will try again, a silent drop is enough.
      conn->Close();
      continue;
    }
    base::Go([self = shared_from_this(), conn = std::move(conn), kind] {
      bool ok = self->handshake(*conn);
      // The slot is returned before adopt, so it bounds only dial-ins still presenting the token;
      // an established session holds none.
      self->giveSlot();
      if (ok) self->adopt(conn, kind);
    });
  }
  acceptTasks_.Done();
}

bool Link::handshake(base::TCPConn& conn) {
  conn.SetDeadline(base::Now() + kHandshakeTimeout);
  std::array<uint8_t, pairing::kTokenSize> got{};
  // ReadFull asks for exactly 16 bytes, so mux frames sent in the same segment
  // stay in the socket for the session.
  base::Error err = base::ReadFull(conn, got);
  uint8_t diff = 0;
  // The XOR differences of all bytes are gathered instead of stopping at the first mismatch, so
  // the loop runs the same way wherever the token differs.
  for (size_t i = 0; i < got.size(); i++) diff |= static_cast<uint8_t>(got[i] ^ token_[i]);
  if (err || diff != 0) {
    opts_.Logf("dropped a dial-in from %s that did not carry the pairing token", conn.RemoteAddr().text.c_str());
    conn.Close();
    return false;
  }
  // The handshake deadline is cleared so that the long-lived session is not cut off after 5 s.
  conn.SetDeadline(base::kNoDeadline);
  conn.SetNoDelay(true);
  conn.SetKeepAlive(kKeepAlivePeriod);
  return true;
}

void Link::adopt(std::shared_ptr<base::TCPConn> conn, mux::Kind kind) {
  std::string remote = conn->RemoteAddr().text;
  auto sess = mux::NewSession(conn, kind, opts_.Mux);
  std::shared_ptr<mux::Session> prev;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) {
      l.unlock();
      sess->Close();
      return;
    }
    auto& slot = kind == mux::Kind::U ? sessU_ : sessT_;
    prev = std::move(slot);
    slot = sess;
  }
  opts_.Logf("%s-channel up: phone at %s", mux::String(kind), remote.c_str());
  // The replaced session is closed outside mu_. When its watch wakes, the slot no longer matches,
  // so it logs nothing.
  if (prev) prev->Close();
  opts_.OnChange();
  base::Go([self = shared_from_this(), sess, kind] { self->watch(sess, kind); });
}

void Link::watch(std::shared_ptr<mux::Session> sess, mux::Kind kind) {
  sess->Done().Wait();
  bool cleared = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = kind == mux::Kind::U ? sessU_ : sessT_;
    // Pointer equality tells whether this session is still current. A replacement or Close has
    // already moved it out, so cleared stays false.
    if (slot == sess) {
      slot.reset();
      cleared = true;
    }
  }
  // A replaced session, or one ended by Close, leaves without a word.
  if (!cleared) return;
  opts_.Logf("%s-channel down: %s", mux::String(kind), sess->Err().Text().c_str());
  opts_.OnChange();
}

}  // namespace brivola::link
