/*
 * Simulates the phone: for each of the two channel kinds, T and U, a loop dials the PC, sends the
 * pairing token and runs a mux session whose incoming streams it serves. Start launches both
 * loops. Each loop publishes its live session under mu_, waits for that session to end, clears it
 * and redials with exponential backoff. serve sends each stream to one of three places: a probe on
 * the T channel gets a status line, a destination listed in Refuse gets that status, and anything
 * else is mapped through Target and relayed over a real TCP or UDP socket. Close cancels the
 * context, closes both sessions and joins both loops.
 */
#include "tools/phone/phone.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace brivola::phone {
namespace {

constexpr size_t kRelayBuffer = 64 * 1024;
constexpr size_t kMaxDatagram = 65535;
constexpr auto kPCDialTimeout = 5s;
constexpr auto kProbeLinger = 10s;  // how long an answered probe waits for the PC's close
// A channel that stayed up this long was healthy: the next drop redials quickly again.
constexpr auto kHealthyChannel = 5s;

// The cast to unsigned char matters because isspace on a negative char value is undefined.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Splits "k=v,k=v" at commas and each entry at its last '='.
base::Error splitList(std::string_view list, std::vector<std::pair<std::string, std::string>>& out) {
  // Splitting at the last '=' turns "a=b=c" into ("a=b", "c"). An empty list adds nothing, and a
  // trailing comma ends the loop cleanly. Entries are appended to out, which is never cleared
  // here.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    size_t eq = item.rfind('=');
    // Refuses an item with no '=', an empty destination or an empty value; ",a=1" fails on its
    // empty first item.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) {
      return base::Errorf("phone: %.*s: want destination=value", static_cast<int>(item.size()), item.data());
    }
    out.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return base::Error();
}

// " (via 127.0.0.1:8443)" for a mapped destination, else nothing.
std::string via(const std::string& dest, const std::string& target) {
  return dest == target ? std::string() : " (via " + target + ")";
}

}  // namespace

std::string HostOf(const mux::Endpoint& dest) {
  // A named destination keeps its domain name rather than its address, so it is dialled by name.
  return dest.Domain.empty() ? dest.Addr.String() : dest.Domain;
}

std::string Target(const std::map<std::string, std::string>& table, const mux::Endpoint& dest) {
  std::string port = std::to_string(dest.Port);
  const std::string* to = Lookup(table, dest);
  if (!to) return base::JoinHostPort(HostOf(dest), port);
  // "address" keeps the destination's port; "address:port" replaces it.
  if (base::IPAddr::Parse(*to) || to->find(':') == std::string::npos) return base::JoinHostPort(*to, port);
  return *to;
}

// Only refused and unreachable system errors get their own status; everything else, including
// errors that are not system errors, is a general failure.
uint8_t StatusFor(const base::Error& err) {
  if (auto se = err.As<base::SysError>()) {
    if (se->ConnectionRefused()) return mux::kStatusConnectionRefused;
    if (se->HostUnreachable()) return mux::kStatusHostUnreachable;
  }
  return mux::kStatusGeneralFailure;
}

std::pair<std::map<std::string, uint8_t>, base::Error> ParseRefuse(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> items;
  if (auto err = splitList(list, items)) return {{}, err};
  std::map<std::string, uint8_t> out;
  for (auto& [dest, v] : items) {
    int status = 0;
    // At most three digits keeps stoi within range, and a leading sign fails the digit test, so
    // "+5", "0" and "256" are all rejected.
    bool digits = !v.empty() && v.size() <= 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) status = std::stoi(v);
    if (!digits || status < 1 || status > 255) {
      return {{}, base::Errorf("phone: %s: the status must be 1 to 255", v.c_str())};
    }
    // A destination listed twice keeps its last status.
    out[dest] = static_cast<uint8_t>(status);
  }
  return {std::move(out), base::Error()};
}

std::pair<std::map<std::string, std::string>, base::Error> ParseMap(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> items;
  if (auto err = splitList(list, items)) return {{}, err};
  std::map<std::string, std::string> out;
  for (auto& [from, to] : items) {
    // Only a value with ':' that is not an IP address must be host:port with a numeric port; plain
    // hosts and addresses pass unchecked, and a repeated key keeps its last value.
    if (!base::IPAddr::Parse(to) && to.find(':') != std::string::npos) {
      std::string host, port;
      if (!base::SplitHostPort(to, host, port) || host.empty() || port.empty() ||
          !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {{}, base::Errorf("phone: %s: want an address or address:port", to.c_str())};
      }
    }
    out[from] = to;
  }
  return {std::move(out), base::Error()};
}

std::pair<pairing::Pairing, base::Error> ReadPairing(const std::string& arg) {
  std::string text = trim(arg);
  // Anything that does not start with the pairing prefix is taken as a file path, opened with the
  // untrimmed argument; the file's contents are trimmed and must then parse as a pairing.
  if (!text.starts_with("brivola-hotspot:")) {
    std::ifstream f(arg, std::ios::binary);
    if (!f) return {{}, base::Errorf("phone: %s is neither a pairing text nor a readable file", arg.c_str())};
    std::stringstream ss;
    ss << f.rdbuf();
    text = trim(ss.str());
  }
  return pairing::ParsePairing(text);
}

Phone::Phone(const Private&, Options opts)
    : opts_(std::move(opts)), vlog_(opts_.Verbose ? opts_.Logf : base::Logf()), started_(base::Now()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Phone::~Phone() { Close(); }

std::shared_ptr<Phone> Phone::Start(Options opts) {
  auto p = std::make_shared<Phone>(Private(), std::move(opts));
  // The loops get a raw pointer so they do not keep the Phone alive; the destructor calls Close,
  // which joins them before the object goes away.
  p->loopT_ = base::Thread([p = p.get()] { p->channelLoop(mux::Kind::T); });
  p->loopU_ = base::Thread([p = p.get()] { p->channelLoop(mux::Kind::U); });
  return p;
}

void Phone::Close() {
  std::shared_ptr<mux::Session> t, u;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second Close, or the destructor after an explicit Close, returns here without joining the
    // threads again.
    if (closed_) return;
    closed_ = true;
    // Sessions are taken out under the lock and closed outside it; channelLoop checks closed_
    // under the same lock, so a session it creates after this point is closed by the loop itself.
    t = std::move(sessT_);
    u = std::move(sessU_);
  }
  // Cancelling wakes the dial in dialPC and the backoff wait in channelLoop, so both loops can end
  // and be joined.
  cancel_();
  if (t) t->Close();
  if (u) u->Close();
  loopT_.Join();
  loopU_.Join();
}

std::shared_ptr<mux::Session> Phone::Session(mux::Kind kind) const {
  std::lock_guard<std::mutex> l(mu_);
  return kind == mux::Kind::U ? sessU_ : sessT_;
}

std::shared_ptr<base::TCPConn> Phone::dialPC(mux::Kind kind) {
  uint16_t port = kind == mux::Kind::U ? opts_.Pairing.UDPPort : opts_.Pairing.TCPPort;
  // The PC ranked its addresses; the first that answers wins.
  for (const auto& addr : opts_.Pairing.Addresses) {
    // Each address gets its own timeout, so three dead addresses cost up to 15s before the loop
    // backs off.
    auto [ctx, cancel] = base::WithTimeout(ctx_, kPCDialTimeout);
    auto [conn, err] = base::DialTCP(ctx, base::JoinHostPort(addr, std::to_string(port)));
    cancel();
    if (!err) return conn;
    vlog_("%s-channel: dial %s port %u: %s", mux::String(kind), addr.c_str(), unsigned(port), err.Text().c_str());
    // Cancellation stops the scan rather than trying the remaining addresses.
    if (ctx_.Done()) break;
  }
  return nullptr;
}

void Phone::channelLoop(mux::Kind kind) {
  const char* k = mux::String(kind);
  // Backoff starts at RedialMin and doubles after each wait, capped at RedialMax; with 1s and 30s
  // the waits run 1, 2, 4, 8, 16, 30, 30s.
  base::Duration backoff = opts_.RedialMin;
  std::weak_ptr<Phone> weak = weak_from_this();
  while (!ctx_.Done()) {
    auto conn = dialPC(kind);
    if (conn) {
      conn->SetNoDelay(true);
      auto [n, err] = conn->Write(opts_.Pairing.Token);
      if (err) {
        opts_.Logf("%s-channel: sending the token: %s", k, err.Text().c_str());
        conn->Close();
      } else {
        mux::Config cfg;
        cfg.Logf = opts_.Logf;
        // The callback holds only a weak pointer, so the session does not keep the Phone alive;
        // once the Phone is gone, new streams are rejected.
        cfg.Accept = [weak, kind](std::shared_ptr<mux::Stream> s) {
          if (auto self = weak.lock()) {
            self->serve(kind, std::move(s));
          } else {
            s->Reject(mux::kStatusGeneralFailure);
          }
        };
        std::string remote = conn->RemoteAddr().text;
        auto sess = mux::NewSession(conn, kind, cfg);
        bool closed;
        {
          std::lock_guard<std::mutex> l(mu_);
          closed = closed_;
          if (!closed) (kind == mux::Kind::U ? sessU_ : sessT_) = sess;
        }
        if (closed) {
          sess->Close();
          break;
        }
        opts_.Logf("%s-channel up: connected to %s", k, remote.c_str());
        auto upSince = base::Now();
        sess->Done().Wait();
        {
          std::lock_guard<std::mutex> l(mu_);
          auto& slot = kind == mux::Kind::U ? sessU_ : sessT_;
          // The slot is cleared only if it still holds this session, so a session stored in it
          // later is left alone.
          if (slot == sess) slot.reset();
        }
        if (ctx_.Done()) break;
        opts_.Logf("%s-channel down: %s", k, sess->Err().Text().c_str());
        // A channel that stayed up at least kHealthyChannel resets the backoff, so the wait after
        // it drops is RedialMin again.
        if (base::Now() - upSince >= kHealthyChannel) backoff = opts_.RedialMin;
      }
    }
    if (ctx_.WaitFor(backoff)) break;
    backoff = std::min(backoff * 2, opts_.RedialMax);
  }
}

void Phone::serve(mux::Kind kind, std::shared_ptr<mux::Stream> s) {
  const mux::Endpoint& dest = s->Dest();
  std::string text = dest.String();
  // Only the T channel answers probes; on U the probe endpoint is treated like any other
  // destination.
  if (kind == mux::Kind::T && dest == mux::ProbeEndpoint()) {
    answerProbe(std::move(s));
    return;
  }
  // Refusals are checked before the map, so a refused destination is never dialled.
  if (const uint8_t* status = Lookup(opts_.Refuse, dest)) {
    vlog_("stream %u: %s refused with status %u", s->ID(), text.c_str(), unsigned(*status));
    s->Reject(*status);
    return;
  }
  std::string target = Target(opts_.Map, dest);
  if (kind == mux::Kind::T) {
    serveTCP(std::move(s), target);
  } else {
    serveUDP(std::move(s), target);
  }
}

void Phone::answerProbe(std::shared_ptr<mux::Stream> s) {
  uint8_t buf[512];
  if (opts_.NoProbe) {
    // Silence: no SYN_ACK. The PC gives up and resets the stream.
    vlog_("stream %u: probe left unanswered", s->ID());
    // Reads and discards until the PC ends the stream, so the stream is not closed from this side
    // first.
    while (!s->Read(buf).second) {
    }
    s->Close();
    return;
  }
  // If Accept fails, the stream is closed without sending any text.
  if (s->Accept()) {
    s->Close();
    return;
  }
  long long uptime = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - started_).count();
  std::string text = base::Sprintf("BV-PROBE cell=%s sim=brivola-phone uptime=%lld", opts_.CellDown ? "down" : "up", uptime);
  s->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  s->CloseWrite();
  vlog_("stream %u: probe answered", s->ID());
  // Wait for the PC's side to end (FIN or RST), bounded.
  s->SetReadDeadline(base::Now() + kProbeLinger);
  while (!s->Read(buf).second) {
  }
  s->Close();
}

void Phone::serveTCP(std::shared_ptr<mux::Stream> s, const std::string& target) {
  uint32_t id = s->ID();
  std::string dest = s->Dest().String();
  auto [ctx, cancel] = base::WithTimeout(ctx_, opts_.DialTimeout);
  // Plain variables, not a structured binding: the relay task captures conn.
  std::shared_ptr<base::TCPConn> conn;
  base::Error err;
  std::tie(conn, err) = base::DialTCP(ctx, target);
  cancel();
  if (err) {
    uint8_t status = StatusFor(err);
    vlog_("stream %u: tcp %s%s: %s, status %u", id, dest.c_str(), via(dest, target).c_str(), err.Text().c_str(),
          unsigned(status));
    s->Reject(status);
    return;
  }
  conn->SetNoDelay(true);
  if (auto aerr = s->Accept()) {
    conn->Close();
    s->Close();
    return;
  }
  vlog_("stream %u: tcp %s%s open", id, dest.c_str(), via(dest, target).c_str());

  // PC to destination on a task of its own; the PC's FIN becomes our half close.
  base::Thread up([s, conn] {
    std::vector<uint8_t> buf(kRelayBuffer);
    while (true) {
      auto [n, err] = s->Read(buf);
      // A failed write to the destination closes both sides, which also makes the Read in the
      // downstream loop return.
      if (n > 0 && conn->Write(std::span(buf.data(), n)).second) {
        s->Close();
        conn->Close();
        return;
      }
      if (err) {
        // A clean EOF half-closes the destination so the reply can still flow back; any other
        // error closes it, and that ends the downstream Read.
        if (err.Is(base::ErrEOF())) {
          conn->CloseWrite();
        } else {
          conn->Close();
        }
        return;
      }
    }
  });
  // Destination to PC here; the destination's end becomes our FIN, a failure a reset.
  uint64_t down = 0;
  std::vector<uint8_t> buf(kRelayBuffer);
  while (true) {
    auto [n, err] = conn->Read(buf);
    if (n > 0) {
      // A failed write to the PC closes the destination, which also makes the upstream thread's
      // write fail.
      if (s->Write(std::span(buf.data(), n)).second) {
        conn->Close();
        break;
      }
      down += n;
    }
    if (err) {
      if (err.Is(base::ErrEOF())) {
        s->CloseWrite();
      } else {
        s->Close();
      }
      break;
    }
  }
  // The join must come before the final closes, because the upstream thread still uses s and conn
  // until it returns.
  up.Join();
  s->Close();
  conn->Close();
  vlog_("stream %u: tcp %s closed after %llu bytes down", id, dest.c_str(), static_cast<unsigned long long>(down));
}

void Phone::serveUDP(std::shared_ptr<mux::Stream> s, const std::string& target) {
  uint32_t id = s->ID();
  std::string dest = s->Dest().String();
  auto [ctx, cancel] = base::WithTimeout(ctx_, opts_.DialTimeout);
  auto [udpOwned, err] = base::DialUDP(ctx, target);
  cancel();
  if (err) {
    uint8_t status = StatusFor(err);
    vlog_("stream %u: udp %s%s: %s, status %u", id, dest.c_str(), via(dest, target).c_str(), err.Text().c_str(),
          unsigned(status));
    s->Reject(status);
    return;
  }
  std::shared_ptr<base::UDPConn> udp = std::move(udpOwned);
  if (s->Accept()) {
    udp->Close();
    s->Close();
    return;
  }
  vlog_("stream %u: udp %s%s open", id, dest.c_str(), via(dest, target).c_str());

  base::Thread down([s, udp] {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (true) {
      auto [n, err] = udp->Read(buf);
      if (err) {
        // An ICMP answer to an earlier datagram surfaces here; the flow goes on.
        auto se = err.As<base::SysError>();
        // A refused error comes from ICMP after an earlier send, so the thread keeps reading
        // instead of ending the flow.
        if (se && se->ConnectionRefused()) continue;
        break;
      }
      if (s->WritePacket(std::span(buf.data(), n))) break;
    }
    s->Close();  // wakes the reader below
  });
  while (true) {
    auto [p, err] = s->ReadPacket();
    if (err) break;
    // A lost datagram is what UDP promises; only a closed socket ends the flow.
    if (auto werr = udp->Write(p); werr && werr.Is(base::ErrClosed())) break;
  }
  // Closing the socket makes the down thread's Read fail, so the join below finishes.
  udp->Close();
  s->Close();
  down.Join();
  vlog_("stream %u: udp %s closed", id, dest.c_str());
}

}  // namespace brivola::phone
