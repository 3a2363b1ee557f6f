/*
 * Connects lwIP to the capture engine, with one global mutex serialising every stack call and at
 * most one engine owning the stack through gCurrent. A packet handed to feedLocked goes through
 * the interface's input function, ip_input, into the IPv4/IPv6 hooks and then Impl::input.
 * Impl::input rewrites the interface address to the packet's destination, holds a new bare SYN as
 * a pending tcpRequest, and asks the engine about new UDP flows. Everything the stack sends goes
 * through output into a bounded queue. A held SYN becomes a connection when a listener on its
 * destination gets it: passiveOpen ties the half-open pcb to the request, and onAccept wraps the
 * accepted pcb in a stackTCPConn. stackTCPConn and stackUDPConn offer blocking reads and writes
 * with deadlines, woken by lwIP callbacks through condition variables that wait on the same mutex.
 */
#include "tunnel/stack.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"
#include "tunnel/lwip_hooks.h"

namespace brivola::tunnel {

// The engine whose interface lwIP serves; under stackMu.
Engine::Impl* gCurrent = nullptr;

namespace {

// The one lock for all lwIP state and for every connection's fields; each condition variable here
// waits on it, so callbacks run by lwIP can touch connections without taking another lock.
std::mutex gMu;
// The ext-arg slot allocated at the first start; requests, connections and listeners all keep
// their tag and destroy/passive-open callbacks in this one slot.
u8_t gExtArg = 0;

// Largest datagram a stack UDP endpoint queues up while nobody reads.
constexpr size_t kUDPQueueBytes = 1 << 20;

// Big-endian read, for example the bytes 0x01 0xbb give 443.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// An IPv6 address is copied bytewise into four words, so the words hold the bytes in network order
// in memory, the layout lwIP stores.
ip_addr_t toLwip(const base::IPAddr& a) {
  ip_addr_t out;
  if (a.Is4()) {
    auto b = a.As4();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.As16();
    uint32_t w[4];
    std::memcpy(w, b.data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
  }
  return out;
}

base::IPAddr fromLwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return addrOf(b);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return addrOf(b);
}

// The local side is the address the packet was sent to, which the input hook made the interface's
// own address; the remote side is the sending application.
flowKey keyOf(const struct tcp_pcb* pcb) {
  return {{fromLwip(pcb->local_ip), pcb->local_port}, {fromLwip(pcb->remote_ip), pcb->remote_port}};
}

// The Internet checksum of a TCP or UDP segment with its pseudo-header; true
// when it checks out.
bool checksumOK(const uint8_t* src, const uint8_t* dst, size_t alen, uint8_t proto, const uint8_t* seg,
                size_t len) {
  // The sum is kept in 64 bits so no addition overflows before the final fold. The pseudo-header
  // is added as two addresses, the protocol and the segment length. Adding the segment, whose
  // checksum field is already filled in, then gives 0xffff after folding when it is correct. For
  // example, a raw sum of 0x2fffd folds to 0xfffd + 2 = 0xffff.
  uint64_t sum = 0;
  auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
    // An odd trailing byte counts as the high half of a word padded with zero.
    if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  };
  add(src, alen);
  add(dst, alen);
  sum += proto;
  sum += len;
  add(seg, len);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

// Ports are compared first as a cheap filter; only when both match are the full keys with
// addresses built and compared.
bool matches(const struct tcp_pcb* pcb, const flowKey& k) {
  return pcb->local_port == k.local.port && pcb->remote_port == k.remote.port && keyOf(pcb) == k;
}

// lwIP has no way to remove callbacks: these do nothing.
const struct tcp_ext_arg_callbacks kNoCallbacks = {nullptr, nullptr};

// Callbacks on a half-open connection made from a held SYN.
void requestDestroyed(u8_t, void* data) {
  // Runs when lwIP frees the half-open pcb. The request loses its pcb pointer and is marked
  // failed, and every thread waiting on it is woken.
  auto* r = static_cast<tcpRequest*>(data);
  if (!r) return;
  r->npcb = nullptr;
  r->failed = true;
  r->cv.notify_all();
}
const struct tcp_ext_arg_callbacks kRequestCallbacks = {requestDestroyed, nullptr};

// On a listener: bind the stack's new half-open connection to its request.
err_t passiveOpen(u8_t id, struct tcp_pcb_listen*, struct tcp_pcb* cpcb) {
  // Returning ERR_VAL makes lwIP refuse the new pcb. Only a pending request that is handshaking
  // and has no pcb yet gets one, so a stray SYN reaching the listener, or a second one for the
  // same request, is refused.
  if (!gCurrent) return ERR_VAL;
  auto it = gCurrent->pending.find(keyOf(cpcb));
  if (it == gCurrent->pending.end() || !it->second->handshaking || it->second->npcb) return ERR_VAL;
  // The tag lets requestDestroyed report a failed handshake and lets onAccept find the request
  // once the handshake completes.
  tcp_ext_arg_set_callbacks(cpcb, id, &kRequestCallbacks);
  tcp_ext_arg_set(cpcb, id, it->second.get());
  it->second->npcb = cpcb;
  return ERR_OK;
}
const struct tcp_ext_arg_callbacks kListenerCallbacks = {nullptr, passiveOpen};

// A connected endpoint freed by the stack (reset, time-wait expiry, abort).
void connDestroyed(u8_t, void* data);
const struct tcp_ext_arg_callbacks kConnCallbacks = {connDestroyed, nullptr};

err_t onAccept(void*, struct tcp_pcb* newpcb, err_t err) {
  if (err != ERR_OK || !newpcb) return ERR_VAL;
  // The tag set by passiveOpen identifies the request. The tag is cleared and the request's npcb
  // reset, so abandonLocked will not abort a pcb that the new stackTCPConn now owns; the
  // constructor installs the connection's own tag.
  auto* r = static_cast<tcpRequest*>(tcp_ext_arg_get(newpcb, gExtArg));
  if (!r) return ERR_VAL;  // not ours: the stack aborts it
  tcp_ext_arg_set_callbacks(newpcb, gExtArg, &kNoCallbacks);
  tcp_ext_arg_set(newpcb, gExtArg, nullptr);
  r->npcb = nullptr;
  r->conn = std::make_shared<stackTCPConn>(newpcb, r->key);
  r->cv.notify_all();
  return ERR_OK;
}

// Every packet lwIP sends, of either IP version, goes to the owning engine's queue; the next-hop
// address is ignored because the interface has no link layer.
err_t netifOutput4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  return static_cast<Engine::Impl*>(n->state)->output(p);
}
err_t netifOutput6(struct netif* n, struct pbuf* p, const ip6_addr_t*) {
  return static_cast<Engine::Impl*>(n->state)->output(p);
}

}  // namespace

std::mutex& stackMu() { return gMu; }

// ---- the stack's lifetime ----

base::Error startStackLocked(Engine::Impl* impl, int mtu) {
  // lwIP and the ext-arg id are set up once per process and outlive every engine; later engines
  // only add an interface.
  static bool initialised = false;
  if (!initialised) {
    lwip_init();
    gExtArg = tcp_ext_arg_alloc_id();
    initialised = true;
  }
  if (gCurrent) return base::NewError("another engine owns the stack");
  auto init = [](struct netif* n) -> err_t {
    n->name[0] = 'b';
    n->name[1] = 'v';
    n->output = netifOutput4;
    n->output_ip6 = netifOutput6;
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
  };
  // ip_input becomes the interface's input function, so feedLocked's netif.input call goes through
  // ip_input and its hooks.
  if (!netif_add_noaddr(&impl->netif, impl, init, ip_input)) return base::NewError("interface not added");
  impl->netif.mtu = static_cast<u16_t>(mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  impl->netif.mtu6 = static_cast<u16_t>(mtu);
#endif
  // Promiscuous mode: the input hooks write each packet's destination into the
  // interface's one IPv4 and one IPv6 address just before lwIP compares them.
  impl->netif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  netif_set_up(&impl->netif);
  netif_set_link_up(&impl->netif);
  // From here on, brivola_lwip_route returns this interface for every destination.
  gCurrent = impl;
  impl->up = true;
  return {};
}

void Engine::Impl::closeLocked() {
  // Safe to call twice in the sense that it does nothing after the first time, because up is
  // cleared first.
  if (!up) return;
  up = false;
  // Threads blocked on a pending request see it fail instead of waiting for a stack that is going
  // away.
  for (auto& [k, r] : pending) {
    r->failed = true;
    r->cv.notify_all();
  }
  // Half-open connections of requests: forget the requests first.
  for (struct tcp_pcb* p = tcp_active_pcbs; p; p = p->next) {
    // With the tag and callbacks removed, aborting these pcbs below does not run requestDestroyed.
    // Clearing npcb afterwards for each request leaves no request pointing at a freed pcb.
    if (tcp_ext_arg_get(p, gExtArg) && p->state == SYN_RCVD) {
      tcp_ext_arg_set_callbacks(p, gExtArg, &kNoCallbacks);
      tcp_ext_arg_set(p, gExtArg, nullptr);
    }
  }
  for (auto& [k, r] : pending) r->npcb = nullptr;
  // Every endpoint is aborted; connections learn it through their callbacks.
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  for (auto& [at, l] : listeners) tcp_close(l.pcb);
  listeners.clear();
  while (tcp_bound_pcbs) tcp_abort(tcp_bound_pcbs);
  auto flows = udp;
  // detachLocked frees each UDP endpoint's pcb and queued datagrams and wakes its readers; the
  // engine's map is emptied after.
  for (auto& [k, c] : flows) c->detachLocked();
  udp.clear();
  netif_remove(&netif);
  if (gCurrent == this) gCurrent = nullptr;
}

// Runs lwIP's timeouts under the lock, then sleeps as long as lwIP asks, clamped to 1–50 ms. A
// sleep of 0 becomes 1 so the loop never spins, and a far-off or absent timeout becomes 50, so
// timerStop is noticed within 50 ms.
void stackTimers(Engine::Impl* impl) {
  while (!impl->timerStop.IsSet()) {
    u32_t sleep;
    {
      std::lock_guard<std::mutex> l(gMu);
      if (impl->up) sys_check_timeouts();
      sleep = sys_timeouts_sleeptime();
    }
    sleep = std::clamp<u32_t>(sleep, 1, 50);
    impl->timerStop.WaitFor(std::chrono::milliseconds(sleep));
  }
}

// ---- packets in and out ----

void Engine::Impl::feedLocked(std::span<const uint8_t> packet, bool reinject) {
  // A pbuf length is 16 bits, so larger packets are dropped silently.
  if (!up || packet.size() > 0xffff) return;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  // Marks this exact pbuf so the TCP branch of input passes it to lwIP instead of holding it as a
  // new SYN again. It is cleared once input returns, since ip_input handles the packet
  // synchronously.
  if (reinject) reinjecting = p;
  netif.input(p, &netif);
  reinjecting = nullptr;
}

err_t Engine::Impl::output(struct pbuf* p) {
  // The packet is copied out because lwIP keeps and may free its pbuf after output returns.
  std::vector<uint8_t> pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  {
    std::lock_guard<std::mutex> l(qmu);
    if (qclosed) return ERR_IF;
    // A full queue drops rather than blocks the stack; TCP retransmits.
    if (q.size() + qtaken >= kOutboundQueue) return ERR_MEM;
    q.push_back(std::move(pkt));
  }
  qcv.notify_one();
  return ERR_OK;
}

// Returns 1 when it consumed and freed the packet, and 0 to let lwIP process it. Headers it cannot
// parse also return 0, leaving the packet to lwIP's own checks.
int Engine::Impl::input(struct pbuf* p, bool v6) {
  const auto* d = static_cast<const uint8_t*>(p->payload);
  size_t have = p->len;
  const uint8_t *src, *dst, *seg;
  size_t alen, segLen;
  uint8_t proto;
  // A fragment other than the first carries no transport header; a first
  // fragment does, so a flow can begin with a datagram longer than the MTU
  // (the stack reassembles it afterwards).
  bool fragment, laterFragment;
  if (!v6) {
    if (have < 20) return 0;
    // The header length is in 32-bit words, for example 0x45 gives 5 * 4 = 20 bytes.
    size_t ihl = size_t{d[0] & 0x0fu} * 4;
    size_t total = get16(d + 2);
    if (ihl < 20 || total < ihl || total > have) return 0;
    proto = d[9];
    src = d + 12;
    dst = d + 16;
    alen = 4;
    // 0x3fff covers the more-fragments flag and the offset, while 0x1fff covers only the offset. A
    // first fragment with flags 0x2000 is therefore a fragment but not a later fragment.
    fragment = (get16(d + 6) & 0x3fff) != 0;
    laterFragment = (get16(d + 6) & 0x1fff) != 0;
    seg = d + ihl;
    segLen = total - ihl;
    // Making the destination the interface's own address lets lwIP accept a packet for any
    // address.
    std::memcpy(&ip_2_ip4(&netif.ip_addr)->addr, dst, 4);
    if (proto == 1) {  // ICMP is never answered
      pbuf_free(p);
      return 1;
    }
  } else {
    if (have < 40) return 0;
    // The IPv6 payload length excludes the 40-byte fixed header.
    size_t total = 40 + size_t{get16(d + 4)};
    if (total > have) return 0;
    proto = d[6];
    src = d + 8;
    dst = d + 24;
    alen = 16;
    fragment = laterFragment = false;
    seg = d + 40;
    segLen = total - 40;
    // Only a fragment header directly after the fixed header is understood. Any other extension
    // header keeps its own number as proto and falls through to the final return 0.
    if (proto == 44) {  // the fragment header: next header, offset
      if (segLen < 8) return 0;
      fragment = true;
      // The fragment offset is the top 13 bits of the 16-bit field, hence the mask 0xfff8.
      laterFragment = (get16(seg + 2) & 0xfff8) != 0;
      proto = seg[0];
      seg += 8;
      segLen -= 8;
    }
    // Same address rewrite as for IPv4, with the slot's state set to preferred again so lwIP
    // treats it as a valid address.
    std::memcpy(ip_2_ip6(&netif.ip6_addr[0])->addr, dst, 16);
    netif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
    if (proto == 58) {
      pbuf_free(p);
      return 1;
    }
  }
  // Later fragments, and every packet while no engine is attached, go straight to lwIP for
  // reassembly or normal handling.
  if (laterFragment || !e) return 0;

  auto addr = [&](const uint8_t* a) {
    return alen == 4 ? addrOf(std::span<const uint8_t>(a, 4)) : addrOf(std::span<const uint8_t>(a, 16));
  };

  if (proto == 6) {
    // Only a bare SYN is held. Fragments, the reinjected SYN and every later segment of a
    // handshake reach lwIP unchanged.
    if (fragment || segLen < 20 || p == reinjecting) return 0;
    uint8_t flags = seg[13];
    bool syn = flags & 0x02, ack = flags & 0x10, rst = flags & 0x04;
    if (!syn || ack || rst) return 0;
    flowKey key{{addr(dst), get16(seg + 2)}, {addr(src), get16(seg)}};
    // Retransmitted SYNs of a request in flight are ignored.
    if (pending.count(key)) {
      pbuf_free(p);
      return 1;
    }
    // The checksum is checked before any state is created, so a corrupt SYN never becomes a
    // request.
    if (!checksumOK(src, dst, alen, proto, seg, segLen)) return 0;
    const base::IPAddr& to = key.local.addr;
    if (!to.IsValid() || to.IsMulticast() || to.IsUnspecified() || to == base::IPAddr::V4(255, 255, 255, 255))
      return 0;
    for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
      // A SYN that matches an existing active pcb is handed to that pcb.
      if (matches(pcb, key)) return 0;  // the stack's own connection
    }
    for (struct tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
      if (matches(pcb, key)) {  // a new connection on the tuple of one in time-wait
        // After the abort, the time-wait endpoint no longer matches the tuple, so lwIP handles a
        // later SYN for it as a new connection.
        tcp_abort(pcb);
        break;
      }
    }
    // Beyond the cap, new SYNs are dropped silently; the application retransmits them.
    if (pending.size() >= kMaxPendingTCP) {
      pbuf_free(p);
      return 1;
    }
    auto req = std::make_shared<tcpRequest>();
    req->key = key;
    // The SYN's sequence number is kept so a reset can acknowledge it, and the whole packet is
    // copied because the pbuf is freed next.
    req->seq = get32(seg + 4);
    req->syn.resize(p->tot_len);
    pbuf_copy_partial(p, req->syn.data(), p->tot_len, 0);
    pending.emplace(key, req);
    pbuf_free(p);
    // The engine is told while the stack lock is still held.
    e->startTCP(req);
    return 1;
  }
  if (proto == 17) {
    if (segLen < 8) return 0;
    flowKey key{{addr(dst), get16(seg + 2)}, {addr(src), get16(seg)}};
    // Datagrams of a flow that already has an endpoint go to lwIP, which delivers them to that
    // endpoint's pcb.
    if (udp.count(key)) return 0;
    switch (e->handleUDP(key)) {
      case udpVerdict::refused:
      case udpVerdict::taken:
        return 0;  // unclaimed, or delivered to the new endpoint
      case udpVerdict::dropped:
        pbuf_free(p);
        return 1;
    }
  }
  return 0;
}

// ---- listeners and resets for held SYNs ----

bool Engine::Impl::acquireListenerLocked(const base::IPAddrPort& at) {
  if (!up) return false;
  if (auto it = listeners.find(at); it != listeners.end()) {
    // Listeners are reference-counted per address and port, so all requests to one server share a
    // single listener.
    it->second.refs++;
    return true;
  }
  struct tcp_pcb* pcb = tcp_new_ip_type(at.addr.Is6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return false;
  // Other applications' connections to the same server share the address.
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t a = toLwip(at.addr);
  if (tcp_bind(pcb, &a, at.port) != ERR_OK) {
    tcp_abort(pcb);
    return false;
  }
  err_t err;
  // On success lwIP frees pcb and returns a new listening pcb; on failure pcb is still allocated
  // and is aborted.
  struct tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (!lpcb) {
    tcp_abort(pcb);
    return false;
  }
  tcp_arg(lpcb, this);
  tcp_accept(lpcb, onAccept);
  // The listener's ext-arg callbacks route each new half-open pcb through passiveOpen.
  tcp_ext_arg_set_callbacks(lpcb, gExtArg, &kListenerCallbacks);
  listeners[at] = {lpcb, 1};
  return true;
}

void Engine::Impl::releaseListenerLocked(const base::IPAddrPort& at) {
  auto it = listeners.find(at);
  if (it == listeners.end()) return;
  // The listener closes only when its last user releases it.
  if (--it->second.refs > 0) return;
  tcp_close(it->second.pcb);
  listeners.erase(it);
}

void Engine::Impl::sendResetLocked(const tcpRequest& r) {
  if (!up) return;
  ip_addr_t local = toLwip(r.key.local.addr), remote = toLwip(r.key.remote.addr);
  // Resets a held SYN that has no pcb. The reset acknowledges the SYN's one sequence number, so a
  // SYN with sequence 1000 gets an ack of 1001.
  tcp_rst(nullptr, 0, r.seq + 1, &local, &remote, r.key.local.port, r.key.remote.port);
}

void Engine::Impl::abandonLocked(tcpRequest& r) {
  // With a half-open pcb, the tag is removed before the abort so requestDestroyed does not run on
  // this request; without one, a reset built from the held SYN is sent.
  if (r.npcb) {
    // The handshake began but did not finish: the stack resets it.
    struct tcp_pcb* p = r.npcb;
    r.npcb = nullptr;
    tcp_ext_arg_set_callbacks(p, gExtArg, &kNoCallbacks);
    tcp_ext_arg_set(p, gExtArg, nullptr);
    tcp_abort(p);
  } else {
    sendResetLocked(r);
  }
}

std::shared_ptr<stackUDPConn> Engine::Impl::openUDPLocked(const flowKey& key) {
  if (!up) return nullptr;
  // The pcb is bound to the packet's destination and connected to the application's address, so
  // only this flow's datagrams match it.
  struct udp_pcb* pcb = udp_new_ip_type(key.local.addr.Is6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return nullptr;
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t local = toLwip(key.local.addr), remote = toLwip(key.remote.addr);
  if (udp_bind(pcb, &local, key.local.port) != ERR_OK || udp_connect(pcb, &remote, key.remote.port) != ERR_OK) {
    udp_remove(pcb);
    return nullptr;
  }
  auto c = std::make_shared<stackUDPConn>(this, pcb, key);
  // The map holds a plain pointer; Close removes it, and closeLocked detaches every endpoint still
  // registered.
  udp[key] = c.get();
  return c;
}

// ---- TCP endpoints ----

namespace {
void connDestroyed(u8_t, void* data) {
  if (auto* c = static_cast<stackTCPConn*>(data)) c->forgetLocked();
}
}  // namespace

stackTCPConn::stackTCPConn(struct tcp_pcb* pcb, flowKey key) : key_(std::move(key)), pcb_(pcb) {
  // This runs with the stack lock held, inside onAccept.
  tcp_arg(pcb, this);
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  // Nagle is off so small relayed writes leave at once instead of waiting for an ACK.
  tcp_nagle_disable(pcb);
  tcp_ext_arg_set_callbacks(pcb, gExtArg, &kConnCallbacks);
  tcp_ext_arg_set(pcb, gExtArg, this);
}

stackTCPConn::~stackTCPConn() { Close(); }

void stackTCPConn::forgetLocked() {
  pcb_ = nullptr;
  if (!err_) err_ = base::NewError("tunnel: connection aborted");
  cv_.notify_all();
}

err_t stackTCPConn::onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* c = static_cast<stackTCPConn*>(arg);
  // With no connection attached, the data is acknowledged and dropped so the window stays open.
  if (!c) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    c->eof_ = true;
  } else {
    // Received pbufs are queued without returning window; Read credits the bytes once they are
    // consumed.
    c->rx_.push_back(p);
  }
  c->cv_.notify_all();
  return ERR_OK;
}

err_t stackTCPConn::onSent(void* arg, struct tcp_pcb*, u16_t) {
  if (auto* c = static_cast<stackTCPConn*>(arg)) c->cv_.notify_all();
  return ERR_OK;
}

void stackTCPConn::onErr(void* arg, err_t err) {
  auto* c = static_cast<stackTCPConn*>(arg);
  if (!c) return;
  c->pcb_ = nullptr;
  if (!c->err_) {
    c->err_ = err == ERR_RST ? base::NewError("tunnel: connection reset by the application")
                             : base::NewError("tunnel: connection aborted");
  }
  c->cv_.notify_all();
}

// The window is returned in 16-bit steps because tcp_recved takes a u16, for example 100000 bytes
// go back as 65535 then 34465. Running this at the start of the next Read opens the window only
// when the reader asks for more.
void stackTCPConn::creditLocked() {
  if (!pcb_) {
    uncredited_ = 0;
    return;
  }
  while (uncredited_ > 0) {
    auto n = static_cast<u16_t>(std::min<size_t>(uncredited_, 0xffff));
    tcp_recved(pcb_, n);
    uncredited_ -= n;
  }
}

std::pair<size_t, base::Error> stackTCPConn::Read(std::span<uint8_t> buf) {
  std::unique_lock<std::mutex> l(gMu);
  creditLocked();
  for (;;) {
    if (closed_) return {0, base::ErrClosed()};
    if (!rx_.empty()) {
      size_t got = 0;
      while (got < buf.size() && !rx_.empty()) {
        struct pbuf* p = rx_.front();
        // Copies from the front pbuf starting at rxOff_, the offset that previous partial reads
        // already consumed from it.
        size_t n = std::min<size_t>(buf.size() - got, p->tot_len - rxOff_);
        pbuf_copy_partial(p, buf.data() + got, static_cast<u16_t>(n), static_cast<u16_t>(rxOff_));
        got += n;
        rxOff_ += n;
        if (rxOff_ == p->tot_len) {
          pbuf_free(p);
          rx_.pop_front();
          rxOff_ = 0;
        }
      }
      uncredited_ += got;
      return {got, {}};
    }
    if (eof_) return {0, base::ErrEOF()};
    if (err_) return {0, err_};
    if (readDeadline_ != base::kNoDeadline) {
      if (base::Now() >= readDeadline_) return {0, base::ErrTimeout()};
      // Woken by onRecv, onErr, deadline changes or Close, after which the loop checks everything
      // again.
      cv_.wait_until(l, readDeadline_);
    } else {
      cv_.wait(l);
    }
  }
}

std::pair<size_t, base::Error> stackTCPConn::Write(std::span<const uint8_t> buf) {
  std::unique_lock<std::mutex> l(gMu);
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return {done, base::ErrClosed()};
    if (err_) return {done, err_};
    if (!pcb_) return {done, base::ErrClosed()};
    if (writeDeadline_ != base::kNoDeadline && base::Now() >= writeDeadline_) return {done, base::ErrTimeout()};
    size_t space = tcp_sndbuf(pcb_);
    // At most 65535 bytes go in per call, and 8 queue entries are kept free.
    if (space > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN - 8) {
      auto n = static_cast<u16_t>(std::min({space, buf.size() - done, size_t{0xffff}}));
      // The copy flag makes lwIP keep its own copy, since buf belongs to the caller and may change
      // after return.
      err_t err = tcp_write(pcb_, buf.data() + done, n, TCP_WRITE_FLAG_COPY);
      if (err == ERR_OK) {
        done += n;
        tcp_output(pcb_);
        continue;
      }
      // ERR_MEM means the send queue is full: the queued data is pushed out, and the writer waits
      // for onSent to report freed space.
      if (err != ERR_MEM) return {done, base::Errorf("tunnel: stack write failed (%d)", int{err})};
      tcp_output(pcb_);
    }
    if (writeDeadline_ != base::kNoDeadline) {
      cv_.wait_until(l, writeDeadline_);
    } else {
      cv_.wait(l);
    }
  }
  return {done, {}};
}

base::Error stackTCPConn::CloseWrite() {
  std::lock_guard<std::mutex> l(gMu);
  if (closed_ || !pcb_) return base::ErrClosed();
  // Sends a FIN only; data can still be received.
  err_t err = tcp_shutdown(pcb_, 0, 1);
  if (err != ERR_OK) return base::Errorf("tunnel: stack shutdown failed (%d)", int{err});
  return {};
}

// Every lwIP callback is detached before close, so lwIP no longer calls into this object after
// Close.
void stackTCPConn::releaseLocked() {
  bool unread = !rx_.empty();
  for (auto* p : rx_) pbuf_free(p);
  rx_.clear();
  if (!pcb_) return;
  struct tcp_pcb* p = pcb_;
  pcb_ = nullptr;
  tcp_ext_arg_set_callbacks(p, gExtArg, &kNoCallbacks);
  tcp_ext_arg_set(p, gExtArg, nullptr);
  tcp_arg(p, nullptr);
  tcp_recv(p, nullptr);
  tcp_sent(p, nullptr);
  tcp_err(p, nullptr);
  // Everything read went on: give the window back so the close is a clean FIN.
  // Bytes left unread make the stack answer with a reset instead.
  if (!unread) {
    while (uncredited_ > 0) {
      auto n = static_cast<u16_t>(std::min<size_t>(uncredited_, 0xffff));
      tcp_recved(p, n);
      uncredited_ -= n;
    }
  }
  // tcp_close can fail for lack of memory; aborting then still frees the pcb.
  if (tcp_close(p) != ERR_OK) tcp_abort(p);
}

base::Error stackTCPConn::Close() {
  std::lock_guard<std::mutex> l(gMu);
  if (closed_) return {};
  closed_ = true;
  releaseLocked();
  cv_.notify_all();
  return {};
}

base::Error stackTCPConn::SetDeadline(base::TimePoint t) {
  std::lock_guard<std::mutex> l(gMu);
  // Waiters are woken so they compare against the new deadline.
  readDeadline_ = writeDeadline_ = t;
  cv_.notify_all();
  return {};
}

base::Error stackTCPConn::SetReadDeadline(base::TimePoint t) {
  std::lock_guard<std::mutex> l(gMu);
  readDeadline_ = t;
  cv_.notify_all();
  return {};
}

base::Error stackTCPConn::SetWriteDeadline(base::TimePoint t) {
  std::lock_guard<std::mutex> l(gMu);
  writeDeadline_ = t;
  cv_.notify_all();
  return {};
}

// ---- UDP endpoints ----

stackUDPConn::stackUDPConn(Engine::Impl* owner, struct udp_pcb* pcb, flowKey key)
    : owner_(owner), key_(std::move(key)), pcb_(pcb) {
  udp_recv(pcb, onRecv, this);
}

stackUDPConn::~stackUDPConn() { Close(); }

void stackUDPConn::onRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
  auto* c = static_cast<stackUDPConn*>(arg);
  // Datagrams beyond 1 MiB of unread data are dropped. For example, with 1,048,000 bytes queued, a
  // 1,000-byte datagram is over 1,048,576 and is freed.
  if (!c || c->closed_ || c->rxBytes_ + p->tot_len > kUDPQueueBytes) {
    pbuf_free(p);
    return;
  }
  c->rx_.push_back(p);
  c->rxBytes_ += p->tot_len;
  c->cv_.notify_all();
}

std::pair<size_t, base::Error> stackUDPConn::Read(std::span<uint8_t> buf) {
  std::unique_lock<std::mutex> l(gMu);
  for (;;) {
    if (closed_) return {0, base::ErrClosed()};
    if (!rx_.empty()) {
      struct pbuf* p = rx_.front();
      rx_.pop_front();
      rxBytes_ -= p->tot_len;
      // A datagram longer than buf is truncated, and the rest of it is lost.
      size_t n = std::min<size_t>(buf.size(), p->tot_len);
      pbuf_copy_partial(p, buf.data(), static_cast<u16_t>(n), 0);
      pbuf_free(p);
      return {n, {}};
    }
    if (readDeadline_ != base::kNoDeadline) {
      if (base::Now() >= readDeadline_) return {0, base::ErrTimeout()};
      cv_.wait_until(l, readDeadline_);
    } else {
      cv_.wait(l);
    }
  }
}

base::Error stackUDPConn::Write(std::span<const uint8_t> datagram) {
  std::lock_guard<std::mutex> l(gMu);
  if (closed_ || !pcb_) return base::ErrClosed();
  // 0xffff minus the 8-byte UDP header is the largest payload the length field allows.
  if (datagram.size() > 0xffff - 8) return base::NewError("tunnel: datagram too long");
  // PBUF_TRANSPORT reserves room in front of the data for the UDP and IP headers.
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
  if (!p) return base::NewError("tunnel: out of memory");
  pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
  err_t err = udp_send(pcb_, p);
  // udp_send leaves the pbuf with the caller, so it is freed here.
  pbuf_free(p);
  if (err != ERR_OK) return base::Errorf("tunnel: stack send failed (%d)", int{err});
  return {};
}

base::Error stackUDPConn::SetReadDeadline(base::TimePoint t) {
  std::lock_guard<std::mutex> l(gMu);
  readDeadline_ = t;
  cv_.notify_all();
  return {};
}

void stackUDPConn::releaseLocked() {
  closed_ = true;
  for (auto* p : rx_) pbuf_free(p);
  rx_.clear();
  rxBytes_ = 0;
  if (pcb_) {
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  cv_.notify_all();
}

void stackUDPConn::detachLocked() { releaseLocked(); }

base::Error stackUDPConn::Close() {
  std::lock_guard<std::mutex> l(gMu);
  if (closed_) return {};
  // The 4-tuple is free again: the next datagram starts a new flow.
  if (pcb_ && owner_->up) {
    auto it = owner_->udp.find(key_);
    if (it != owner_->udp.end() && it->second == this) owner_->udp.erase(it);
  }
  releaseLocked();
  return {};
}

}  // namespace brivola::tunnel

extern "C" {

int brivola_lwip_ip4_input(struct pbuf* p, struct netif* inp) {
  // The engine is recovered from the interface's state pointer set by netif_add_noaddr.
  auto* impl = static_cast<brivola::tunnel::Engine::Impl*>(inp->state);
  return impl->input(p, false);
}

int brivola_lwip_ip6_input(struct pbuf* p, struct netif* inp) {
  auto* impl = static_cast<brivola::tunnel::Engine::Impl*>(inp->state);
  return impl->input(p, true);
}

// Every destination uses the current engine's interface; NULL leaves lwIP with no route.
struct netif* brivola_lwip_route(void) {
  auto* impl = brivola::tunnel::gCurrent;
  return impl && impl->up ? &impl->netif : nullptr;
}
}
