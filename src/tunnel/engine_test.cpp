// The engine on a fake packet device: options, the pumps, and what goes out on
// the wire for held SYNs, pings and refused datagrams. Runs on every target.
#include "tunnel/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sync.h"

namespace brivola::tunnel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Options built from zeros come back with every default, while nonzero values come back exactly as
// given.
TEST(Options, ZeroMeansDefault) {
  Options o = withDefaults({});
  EXPECT_EQ(o.MTU, 1500);
  EXPECT_EQ(o.DialTimeout, 11s);
  EXPECT_EQ(o.HalfClosedIdle, 30s);
  EXPECT_EQ(o.OpenIdle, 300s);
  EXPECT_EQ(o.UDPIdle, 60s);
  Options set;
  set.MTU = 1280;
  set.DialTimeout = 1s;
  set.HalfClosedIdle = 4s;
  set.OpenIdle = 5s;
  set.UDPIdle = 6s;
  Options kept = withDefaults(set);
  EXPECT_EQ(kept.MTU, 1280);
  EXPECT_EQ(kept.DialTimeout, 1s);
  EXPECT_EQ(kept.HalfClosedIdle, 4s);
  EXPECT_EQ(kept.OpenIdle, 5s);
  EXPECT_EQ(kept.UDPIdle, 6s);
}

TEST(AddrOf, Table) {
  struct Case {
    Bytes in;
    const char* want;
  };
  const Case cases[] = {
      {{203, 0, 113, 5}, "203.0.113.5"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "192.0.2.1"},
      {{}, "invalid IP"},
      {{1, 2, 3}, "invalid IP"},
      {Bytes(8, 1), "invalid IP"},
  };
  for (const auto& c : cases) EXPECT_EQ(addrOf(c.in).String(), c.want);
  EXPECT_TRUE(addrOf(Bytes{192, 0, 2, 1}).Is4());
  // The mapped address is reported as IPv4 itself, not only printed like one.
  EXPECT_TRUE(addrOf(cases[2].in).Is4());
}

// A device whose packets come from the test and go back to it.
class fakeDevice : public Device {
 public:
  // Blocks until the test queues an item or the device closes. Close wins even when items are
  // still queued, and a queued nullopt becomes the "device gone" read error.
  std::pair<size_t, base::Error> ReadPacket(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !in_.empty() || closed_; });
    if (closed_) return {0, base::ErrClosed()};
    auto item = std::move(in_.front());
    in_.pop_front();
    if (!item) return {0, base::NewError("device gone")};
    std::copy(item->begin(), item->end(), buf.begin());
    return {item->size(), {}};
  }
  // While blocked_ is set, the engine's writer stalls here, which lets a test fill the engine's
  // outbound queue. The notify wakes a next() waiting for output.
  base::Error WritePacket(std::span<const uint8_t> p) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !blocked_ || closed_; });
    if (closed_) return base::ErrClosed();
    out_.emplace_back(p.begin(), p.end());
    written_++;
    cv_.notify_all();
    return {};
  }
  // Wakes every waiting reader and writer so each returns ErrClosed instead of waiting on forever.
  base::Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  void inject(Bytes p) { push(std::move(p)); }
  void injectError() { push(std::nullopt); }
  // The next packet written, if one comes within limit.
  std::optional<Bytes> next(base::Duration limit = 3s) {
    std::unique_lock<std::mutex> l(mu_);
    // Returns nullopt if nothing is written within limit; otherwise returns packets in the order
    // they were written.
    if (!cv_.wait_for(l, limit, [&] { return !out_.empty(); })) return std::nullopt;
    Bytes p = std::move(out_.front());
    out_.pop_front();
    return p;
  }
  // Turning blocking off wakes any writer parked in WritePacket.
  void block(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    blocked_ = on;
    cv_.notify_all();
  }
  // Counts every packet ever written, including ones already taken by next().
  size_t written() {
    std::lock_guard<std::mutex> l(mu_);
    return written_;
  }

 private:
  // A nullopt entry stands for a failed read rather than a packet.
  void push(std::optional<Bytes> p) {
    std::lock_guard<std::mutex> l(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Bytes>> in_;
  std::deque<Bytes> out_;
  bool closed_ = false;
  bool blocked_ = false;
  size_t written_ = 0;
};

// A dialer whose answers the test releases.
class gateDialer : public Dialer {
 public:
  // Records the endpoint, signals dialed, then polls release every 10ms, giving up early with the
  // context's error. Once released, every dial is refused, so no TCP stream is ever opened.
  std::pair<std::shared_ptr<TCPStream>, base::Error> DialTCP(const base::Context& ctx, const mux::Endpoint& d) override {
    {
      std::lock_guard<std::mutex> l(mu);
      dials.push_back(d);
    }
    dialed.Set();
    while (!release.WaitFor(10ms)) {
      if (ctx.Done()) return {nullptr, ctx.Err()};
    }
    return {nullptr, base::NewError("refused by the test")};
  }
  // UDP dials are recorded and refused at once, without waiting on release.
  std::pair<std::shared_ptr<UDPStream>, base::Error> DialUDP(const base::Context&, const mux::Endpoint& d) override {
    std::lock_guard<std::mutex> l(mu);
    udpDials.push_back(d);
    return {nullptr, base::NewError("no UDP here")};
  }
  std::mutex mu;
  std::vector<mux::Endpoint> dials, udpDials;
  base::Signal dialed, release;
};

// Ones' complement sum of big-endian 16-bit words. An odd last byte counts as the high byte of a
// word, and carries fold back in, e.g. 0xffff + 0x0002 = 0x10001, which folds to 0x0002. The sum
// argument lets a pseudo-header total seed the payload's sum.
uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// An IPv4 packet from 10.255.0.1 to dst carrying proto's payload, checksums set.
Bytes ipv4(const std::array<uint8_t, 4>& dst, uint8_t proto, Bytes l4) {
  // Version 4 with a 20-byte header, id 1, don't-fragment set, TTL 64 and both checksums zero. The
  // source is 10.255.0.1.
  Bytes p = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, proto, 0, 0, 10, 255, 0, 1, dst[0], dst[1], dst[2], dst[3]};
  size_t total = 20 + l4.size();
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  // The header checksum field is still zero here, as the sum requires.
  uint16_t h = ~sum16(p.data(), 20);
  p[10] = uint8_t(h >> 8);
  p[11] = uint8_t(h);
  // Offset of the checksum inside the payload: 16 for TCP, 6 for UDP, and 2 for ICMP or any other
  // protocol.
  int ck = proto == 6 ? 16 : proto == 17 ? 6 : 2;
  uint32_t pseudo = 0;
  // ICMP has no pseudo-header. TCP and UDP sum the source, destination, a zero byte, the protocol
  // and the payload length.
  if (proto != 1) {
    Bytes ph(p.begin() + 12, p.begin() + 20);
    ph.insert(ph.end(), {0, proto, uint8_t(l4.size() >> 8), uint8_t(l4.size())});
    pseudo = sum16(ph.data(), ph.size());
  }
  // The field is cleared before summing, so the stored value makes the whole segment sum to
  // 0xffff.
  l4[ck] = l4[ck + 1] = 0;
  uint16_t c = ~sum16(l4.data(), l4.size(), pseudo);
  l4[ck] = uint8_t(c >> 8);
  l4[ck + 1] = uint8_t(c);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// A 20-byte TCP header with data offset 5, only the SYN flag set, window 0xffff, and ack and
// checksum zero.
Bytes syn(uint16_t sport, uint16_t dport, uint32_t seq) {
  return {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport),
          uint8_t(seq >> 24),  uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
          0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0};
}

// Each test gets a fresh fake device, a gated dialer and a running engine, and every log line is
// captured.
class EngineFake : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::make_shared<fakeDevice>();
    dialer_ = std::make_shared<gateDialer>();
    Options o;
    // With a long timeout, a dial here ends only through release or through its context.
    o.DialTimeout = 60s;  // the dials end when the test says so
    o.Logf = base::Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      log_.push_back(line);
    });
    auto [e, err] = Start(dev_, dialer_, o);
    ASSERT_FALSE(err) << err.Text();
    engine_ = e;
  }
  // Release comes first so that a dial still polling in DialTCP returns instead of waiting for its
  // context.
  void TearDown() override {
    dialer_->release.Set();
    if (engine_) engine_->Close();
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }

  std::shared_ptr<fakeDevice> dev_;
  std::shared_ptr<gateDialer> dialer_;
  std::shared_ptr<Engine> engine_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(EngineFake, SYNIsHeldUntilTheDialReturnsThenReset) {
  dev_->inject({});                                   // zero bytes: skipped
  dev_->inject({0x25, 0, 0, 20});                     // neither IPv4 nor IPv6: dropped
  dev_->inject(ipv4({203, 0, 113, 5}, 6, syn(40000, 443, 1000)));
  ASSERT_TRUE(dialer_->dialed.WaitFor(3s));
  // Retransmissions while the dial is in flight are ignored.
  dev_->inject(ipv4({203, 0, 113, 5}, 6, syn(40000, 443, 1000)));
  dev_->inject(ipv4({203, 0, 113, 5}, 6, syn(40000, 443, 1000)));
  EXPECT_FALSE(dev_->next(300ms)) << "nothing answers the SYN while the dial runs";
  dialer_->release.Set();
  auto rst = dev_->next();
  ASSERT_TRUE(rst);
  const Bytes& r = *rst;
  ASSERT_GE(r.size(), 40u);
  EXPECT_EQ(r[9], 6);
  EXPECT_EQ((Bytes{r[12], r[13], r[14], r[15]}), (Bytes{203, 0, 113, 5})) << "from the dialled address";
  EXPECT_EQ((Bytes{r[16], r[17], r[18], r[19]}), (Bytes{10, 255, 0, 1}));
  // Flags are byte 13 of the TCP header. Mask 0x16 covers ACK (0x10), RST (0x04) and SYN (0x02),
  // so 0x14 means RST and ACK with SYN clear.
  EXPECT_EQ(r[20 + 13] & 0x16, 0x14) << "RST+ACK, no SYN";
  // The SYN used seq 1000 and consumes one sequence number, so the reset acknowledges 1001.
  uint32_t ack = uint32_t(r[28]) << 24 | r[29] << 16 | r[30] << 8 | r[31];
  EXPECT_EQ(ack, 1001u);
  EXPECT_FALSE(dev_->next(200ms));
  EXPECT_EQ(dialer_->dials.size(), 1u);
  EXPECT_EQ(dialer_->dials[0].String(), "203.0.113.5:443");
  auto s = engine_->Stats();
  // Three identical SYNs count as one request, and the failed dial leaves no flow.
  EXPECT_EQ(s.TCPSeen, 1u);
  EXPECT_EQ(s.TCPFlows, 0);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "open FAILED 203.0.113.5:443: refused by the test");
}

TEST_F(EngineFake, BadChecksumSYNIsNoRequest) {
  Bytes p = ipv4({203, 0, 113, 6}, 6, syn(40001, 80, 5));
  // Byte 36 is 20 + 16, the high byte of the TCP checksum, so the segment no longer sums
  // correctly.
  p[36] ^= 0xff;  // the TCP checksum
  dev_->inject(p);
  EXPECT_FALSE(dialer_->dialed.WaitFor(300ms));
}

TEST_F(EngineFake, PingGetsNoReplyAndRefusedDatagramsNoFlow) {
  // An ICMP echo request: type 8, code 0, id 0x1234, sequence 1.
  Bytes echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  dev_->inject(ipv4({203, 0, 113, 7}, 1, echo));
  EXPECT_FALSE(dev_->next(300ms)) << "no echo reply";
  // UDP from port 12345 to port 9, with length 9: an 8-byte header plus one payload byte.
  Bytes udp = {0x30, 0x39, 0, 9, 0, 9, 0, 0, 'x'};
  // Broadcast, multicast and link-local destinations in turn.
  dev_->inject(ipv4({255, 255, 255, 255}, 17, udp));
  dev_->inject(ipv4({224, 0, 0, 251}, 17, udp));
  dev_->inject(ipv4({169, 254, 1, 1}, 17, udp));
  // Refused datagrams get the stack's ordinary answer at most: an ICMP
  // unreachable, never anything from a flow.
  while (auto p = dev_->next(300ms)) {
    ASSERT_GE(p->size(), 21u);
    // Byte 9 must be protocol 1 (ICMP) and byte 20 type 3, destination unreachable.
    EXPECT_EQ((*p)[9], 1);
    EXPECT_EQ((*p)[20], 3);
  }
  // The same datagram to an ordinary address is offered to the phone.
  dev_->inject(ipv4({198, 51, 100, 1}, 17, udp));
  auto udpDials = [&] {
    std::lock_guard<std::mutex> l(dialer_->mu);
    return dialer_->udpDials.size();
  };
  // Waits up to about a second for the engine to reach the dialer.
  for (int i = 0; i < 100 && udpDials() == 0; i++) std::this_thread::sleep_for(10ms);
  std::lock_guard<std::mutex> l(dialer_->mu);
  ASSERT_EQ(dialer_->udpDials.size(), 1u);
  EXPECT_EQ(dialer_->udpDials[0].String(), "198.51.100.1:9");
}

TEST_F(EngineFake, FullOutboundQueueDropsInsteadOfBlocking) {
  dev_->block(true);
  dialer_->release.Set();  // every dial is refused at once: one RST each
  constexpr int kSYNs = 1100;
  // Each SYN has its own source port, so each one is a separate request.
  for (int i = 0; i < kSYNs; i++) dev_->inject(ipv4({203, 0, 113, 8}, 6, syn(uint16_t(20000 + i), 443, 7)));
  // The stack keeps going: every request reaches the dialer.
  for (int i = 0; i < 6000 && engine_->Stats().TCPSeen < kSYNs; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine_->Stats().TCPSeen, uint64_t{kSYNs});
  std::this_thread::sleep_for(1s);  // the last refusals' resets are queued (or dropped)
  dev_->block(false);
  for (int i = 0; i < 300 && dev_->written() < 1024; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  // At most the queue's 1,024 plus the one the pump held when it blocked.
  EXPECT_LE(dev_->written(), 1025u);
  // The lower bound shows that the queue filled before anything was dropped.
  EXPECT_GE(dev_->written(), 1024u);
}

TEST_F(EngineFake, AtMost2048RequestsInFlight) {
#ifdef _WIN32
  GTEST_SKIP() << "2,048 waiting threads are too slow to start under wine";
#endif
  // This gives 52 more than the limit. The dials are never released, so every admitted request
  // stays in flight.
  for (int i = 0; i < 2100; i++) dev_->inject(ipv4({203, 0, 113, 9}, 6, syn(uint16_t(10000 + i), 443, 7)));
  // Each request starts a thread: slow under sanitizers, hence the generous bound.
  for (int i = 0; i < 6000 && engine_->Stats().TCPSeen < 2048; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(engine_->Stats().TCPSeen, 2048u) << "the rest are dropped silently";
  // No dial returns, so no reset is sent.
  EXPECT_FALSE(dev_->next(100ms));
}

TEST_F(EngineFake, DeviceReadErrorIsLoggedOnceAndOnlyBeforeClose) {
  // The next read fails with "device gone", and the engine logs it with its own prefix.
  dev_->injectError();
  for (int i = 0; i < 100 && logLines().empty(); i++) std::this_thread::sleep_for(10ms);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tunnel device read: device gone");
  engine_->Close();
  // A second Close is accepted and adds no log line.
  engine_->Close();
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(EngineFake, OneEngineAtATimeOwnsTheStack) {
  // The fixture's engine is still running, so this Start must fail. Once that engine closes, a new
  // Start succeeds.
  auto [second, err] = Start(std::make_shared<fakeDevice>(), dialer_, Options{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tunnel: create NIC: another engine owns the stack");
  engine_->Close();
  auto [third, err3] = Start(std::make_shared<fakeDevice>(), dialer_, Options{});
  ASSERT_FALSE(err3) << err3.Text();
  third->Close();
}

TEST_F(EngineFake, CloseWithoutFlowsLogsNothing) {
  engine_->Close();
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace brivola::tunnel
