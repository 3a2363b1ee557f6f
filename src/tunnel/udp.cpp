// The UDP relay and DNS interception: every port-53 flow is answered here,
// other flows are refused or relayed as one datagram stream through the phone.
#include <chrono>

#include "tunnel/engine.h"
#include "tunnel/stack.h"

namespace brivola::tunnel {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDNSFlowIdle = 10s;
constexpr base::Duration kDNSAnswerLimit = 6s;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
}

}  // namespace

// Broadcast, multicast, link-local and invalid destinations are always refused; prefixes in
// opts_.Local are refused only for non-DNS flows, so port 53 is answered even when its address is
// local. A null result from openUDPLocked yields dropped.
udpVerdict Engine::handleUDP(const flowKey& key) {
  const base::IPAddr& dst = key.local.addr;
  if (!dst.IsValid() || dst.IsMulticast() || dst.IsLinkLocalUnicast() || dst == base::IPAddr::V4(255, 255, 255, 255)) {
    return udpVerdict::refused;
  }
  bool dns = key.local.port == 53;
  if (!dns) {
    for (const auto& p : opts_.Local) {
      if (p.Contains(dst)) return udpVerdict::refused;
    }
  }
  auto conn = stack_->openUDPLocked(key);
  if (!conn) return udpVerdict::dropped;
  auto self = shared_from_this();
  if (dns) {
    base::Go([self, conn] { self->serveDNS(conn); });
  } else {
    base::Go([self, conn, dest = mux::IPEndpoint(dst, key.local.port)] { self->relayUDP(conn, dest); });
  }
  return udpVerdict::taken;
}

void Engine::relayUDP(std::shared_ptr<stackUDPConn> conn, mux::Endpoint dest) {
  std::shared_ptr<UDPStream> stream;
  base::Error err;
  {
    auto [dctx, dcancel] = base::WithTimeout(ctx_, opts_.DialTimeout);
    std::tie(stream, err) = dialer_->DialUDP(dctx, dest);
    dcancel();
    if (!err && !stream) err = base::NewError("tunnel: the dialer returned no stream");
  }
  if (err) {
    conn->Close();
    return;
  }
  udpFlows_++;
  // One timestamp is shared by both directions, so a datagram in either direction keeps the flow
  // alive.
  auto last = std::make_shared<std::atomic<int64_t>>(nowNanos());
  // Cancelling the engine closes both ends, which wakes the two blocked loops.
  auto stopWatch = ctx_.AfterFunc([conn, stream] {
    conn->Close();
    stream->Close();
  });

  base::Go([conn, stream, last] {
    for (;;) {
      auto [d, rerr] = stream->ReadPacket();
      if (rerr) {
        conn->Close();
        return;
      }
      last->store(nowNanos());
      if (conn->Write(d)) return;
    }
  });

  std::vector<uint8_t> buf(65535);
  for (;;) {
    conn->SetReadDeadline(base::Now() + opts_.UDPIdle);
    auto [n, rerr] = conn->Read(buf);
    if (rerr) {
      auto idle = std::chrono::nanoseconds(nowNanos() - last->load());
      // A timeout ends the flow only if the stream side was quiet too: with UDPIdle 60s and the
      // last reply 20s ago, idle is under 60s and the read starts again.
      if (rerr.Timeout() && idle < opts_.UDPIdle) continue;
      break;
    }
    last->store(nowNanos());
    if (stream->WritePacket(std::span<const uint8_t>(buf.data(), n))) break;
  }
  // The watcher is stopped before the closes below so it does not run against a flow that is
  // already ending.
  stopWatch();
  stream->Close();
  udpFlows_--;
  conn->Close();
}

void Engine::serveDNS(std::shared_ptr<stackUDPConn> conn) {
  auto stopWatch = ctx_.AfterFunc([conn] { conn->Close(); });
  auto self = shared_from_this();
  std::vector<uint8_t> buf(4096);
  for (;;) {
    conn->SetReadDeadline(base::Now() + kDNSFlowIdle);
    auto [n, err] = conn->Read(buf);
    if (err) break;
    dnsCount_++;
    // The query is copied because buf is reused by the next Read while the answer task still runs.
    std::vector<uint8_t> query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // Each query gets its own task, so a slow answer never holds up the queries after it.
    base::Go([self, conn, query = std::move(query)] {
      auto [actx, cancel] = base::WithTimeout(self->ctx_, kDNSAnswerLimit);
      auto reply = Answer(actx, *self->opts_.Resolver, query);
      // An empty reply sends nothing, and the application's resolver is left to retry on its own.
      if (!reply.empty()) conn->Write(reply);
      cancel();
    });
  }
  stopWatch();
  conn->Close();
}

}  // namespace brivola::tunnel
