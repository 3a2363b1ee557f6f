// The engine on a real TUN device inside a namespace of the test's own: the
// kernel's TCP and UDP play the PC's applications, servers on the namespace's
// loopback play the internet, and a test dialer plays the phone.
#include "tunnel/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "mux/endpoint.h"
#include "tunnel/dns_message.h"
#include "tunnel/netns_linux_test.h"
#include "tunnel/tun_linux.h"

namespace brivola::tunnel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A view of the string's bytes without copying; s must outlive the span.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A loopback UDP socket as the phone's datagram flow.
class loopUDPStream : public UDPStream {
 public:
  explicit loopUDPStream(std::unique_ptr<base::UDPConn> c) : c_(std::move(c)) {}
  // 65,535 bytes is enough for any datagram; the buffer is then trimmed to what arrived.
  std::pair<Bytes, base::Error> ReadPacket() override {
    Bytes b(65535);
    auto [n, err] = c_->Read(b);
    if (err) return {{}, err};
    b.resize(n);
    return {b, {}};
  }
  base::Error WritePacket(std::span<const uint8_t> d) override { return c_->Write(d); }
  base::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<base::UDPConn> c_;
};

// The phone: opens each destination's port on the namespace's loopback,
// unless a test says otherwise for that port.
class testDialer : public Dialer {
 public:
  using TCPFn = std::function<std::pair<std::shared_ptr<TCPStream>, base::Error>(const base::Context&)>;

  // Every dial is recorded under mu. A test's override for the port runs after the lock is
  // released, so an override that blocks does not hold up other dials or the counters.
  std::pair<std::shared_ptr<TCPStream>, base::Error> DialTCP(const base::Context& ctx,
                                                             const mux::Endpoint& dest) override {
    TCPFn fn;
    {
      std::lock_guard<std::mutex> l(mu);
      tcpDials.push_back(dest);
      if (auto it = tcp.find(dest.Port); it != tcp.end()) fn = it->second;
    }
    if (fn) return fn(ctx);
    auto [c, err] = base::DialTCP(ctx, "127.0.0.1:" + std::to_string(dest.Port));
    return {c, err};
  }
  std::pair<std::shared_ptr<UDPStream>, base::Error> DialUDP(const base::Context& ctx,
                                                             const mux::Endpoint& dest) override {
    {
      std::lock_guard<std::mutex> l(mu);
      udpDials.push_back(dest);
    }
    auto [c, err] = base::DialUDP(ctx, "127.0.0.1:" + std::to_string(dest.Port));
    if (err) return {nullptr, err};
    return {std::make_shared<loopUDPStream>(std::move(c)), {}};
  }
  // Read under mu because the engine's tasks dial concurrently with the test thread.
  size_t tcpCount() {
    std::lock_guard<std::mutex> l(mu);
    return tcpDials.size();
  }
  size_t udpCount() {
    std::lock_guard<std::mutex> l(mu);
    return udpDials.size();
  }

  std::mutex mu;
  // Overrides by destination port; the default loopback dial applies to ports without one.
  std::map<uint16_t, TCPFn> tcp;
  std::vector<mux::Endpoint> tcpDials, udpDials;
};

// Answers A queries with one address after a delay chosen by the name's
// first label ("slow" waits 1.5 s); counts what it was asked.
class fakeResolver : public Resolver {
 public:
  std::pair<Bytes, base::Error> Resolve(const base::Context& ctx, std::span<const uint8_t> q) override {
    // Counted before parsing, so malformed queries that reach the resolver count too.
    calls++;
    DNSParser p(q);
    auto h = p.Header();
    auto qu = p.Question();
    if (!h || !qu) return {{}, base::NewError("bad query")};
    if (!qu->Name.Labels.empty() && qu->Name.Labels[0] == "slow") {
      // slow waits 1.5 s; when WaitFor returns true, the context's error comes back instead of an
      // answer.
      if (ctx.WaitFor(1500ms)) return {{}, ctx.Err()};
    }
    if (!qu->Name.Labels.empty() && qu->Name.Labels[0] == "fail") return {{}, base::NewError("upstream down")};
    DNSHeader rh = *h;
    rh.ID = 0xffff;  // the engine puts the query's ID back
    rh.Response = true;
    rh.RecursionAvailable = true;
    // The reply keeps the query's header apart from the fields changed above, so opcode and RD
    // come back as sent.
    DNSBuilder b(rh);
    b.Question(*qu);
    b.Record(DNSBuilder::Section::Answer, {qu->Name, kTypeA, kClassINET, 60, {192, 0, 2, 44}});
    // big adds 299 more A records, 300 in all. Each owner is a 2-byte pointer, so each record
    // takes 16 bytes and the reply runs past 4,800 bytes, well over the 1500-byte MTU.
    if (!qu->Name.Labels.empty() && qu->Name.Labels[0] == "big") {
      for (int i = 0; i < 299; i++) {
        b.Record(DNSBuilder::Section::Answer, {qu->Name, kTypeA, kClassINET, 60, {198, 18, uint8_t(i >> 8), uint8_t(i)}});
      }
    }
    return {*b.Finish(), {}};
  }
  std::atomic<int> calls{0};
};

// Wait until cond holds, at most limit.
template <class F>
bool eventually(F cond, base::Duration limit = 10s) {
  // Polls every 10 ms until the limit passes, then checks once more so a condition that holds at
  // the deadline still counts.
  auto end = base::Now() + limit;
  while (base::Now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A loopback TCP server running handler for each connection.
class server {
 public:
  explicit server(std::function<void(std::shared_ptr<base::TCPConn>)> handler) : handler_(std::move(handler)) {
    // Port 0 lets the kernel pick a free port, which port() reads back.
    auto [l, err] = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    l_ = std::move(l);
    accepter_ = base::Thread([this] {
      for (;;) {
        auto accepted = l_->Accept();
        // Accept fails once the destructor closes the listener, which ends this loop.
        if (accepted.second) return;
        auto c = accepted.first;
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(c);
        // Each connection runs on its own thread; conns_ is kept so the destructor can close them
        // and unblock handlers stuck in a read.
        workers_.emplace_back([this, c] { handler_(c); });
      }
    });
  }
  // Order matters: closing the listener and joining the accepter stops new workers being added,
  // then closing every connection lets the remaining workers return so they can be joined.
  ~server() {
    l_->Close();
    accepter_.Join();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& c : conns_) c->Close();
    }
    for (auto& w : workers_) w.Join();
  }
  uint16_t port() const { return l_->Port(); }

 private:
  std::function<void(std::shared_ptr<base::TCPConn>)> handler_;
  std::unique_ptr<base::TCPListener> l_;
  base::Thread accepter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::TCPConn>> conns_;
  std::vector<base::Thread> workers_;
};

class EngineNet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = testing::Netns::Enter(why);
    // When no namespace can be entered, the test is skipped with the reason Enter gave.
    if (!ns_) GTEST_SKIP() << why;
    auto [tun, err] = TunDevice::Open("brv0");
    ASSERT_FALSE(err) << err.Text();
    tun_ = std::move(tun);
    // Gives brv0 its own addresses, with nodad so the IPv6 one is usable at once. It routes each
    // family as two /1 halves, which cover every outside address more specifically than any
    // default route, so all outside traffic goes into the TUN device.
    for (const char* cmd : {"ip addr add 10.255.0.1/30 dev brv0", "ip -6 addr add fd00:b0a7::1/64 dev brv0 nodad",
                            "ip link set brv0 up", "ip route add 0.0.0.0/1 dev brv0",
                            "ip route add 128.0.0.0/1 dev brv0", "ip -6 route add ::/1 dev brv0",
                            "ip -6 route add 8000::/1 dev brv0"}) {
      ASSERT_TRUE(ns_->Run(cmd)) << cmd;
    }
    dialer_ = std::make_shared<testDialer>();
    resolver_ = std::make_shared<fakeResolver>();
  }

  void start(Options o = {}) {
    o.Local = {*base::IPPrefix::Parse("10.255.0.0/30"), *base::IPPrefix::Parse("fd00:b0a7::/64")};
    if (!o.Resolver) o.Resolver = resolver_;
    // Log lines are collected so tests can check that there are none or exactly one.
    o.Logf = base::Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> l(logMu_);
      log_.push_back(line);
    });
    // The TUN device passes to the engine and tun_ is left empty, so start can run once per test.
    auto [e, err] = Start(std::shared_ptr<Device>(std::move(tun_)), dialer_, o);
    ASSERT_FALSE(err) << err.Text();
    engine_ = e;
  }

  void TearDown() override {
    // The engine is closed before the namespace is left.
    if (engine_) engine_->Close();
    engine_.reset();
    ns_.reset();
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> l(logMu_);
    return log_;
  }

  std::pair<std::shared_ptr<base::TCPConn>, base::Error> dial(const std::string& hostport,
                                                              base::Duration limit = 20s) {
    // Each dial has its own timeout, 20 s unless a test gives less.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = base::DialTCP(ctx, hostport);
    cancel();
    return r;
  }

  std::unique_ptr<testing::Netns> ns_;
  std::unique_ptr<TunDevice> tun_;
  std::shared_ptr<testDialer> dialer_;
  std::shared_ptr<fakeResolver> resolver_;
  std::shared_ptr<Engine> engine_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// Threads of this process now.
size_t threadsNow() {
  size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

// A byte that depends on the stream offset alone, so either end can check any byte without keeping
// what was sent.
uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

TEST_F(EngineNet, EchoOverIPv4AndIPv6FromTheDialledAddress) {
  start();
  // Echoes until the client's end arrives, then half-closes.
  server echo([](std::shared_ptr<base::TCPConn> c) { base::Copy(*c, *c); c->CloseWrite(); });
  for (std::string host : {"203.0.113.5", "[2001:db8::5]"}) {
    auto [c, err] = dial(host + ":" + std::to_string(echo.port()));
    ASSERT_FALSE(err) << host << ": " << err.Text();
    // The application sees the address it dialled as the peer.
    EXPECT_EQ(c->RemoteAddrPort().addr.String(), host == "203.0.113.5" ? "203.0.113.5" : "2001:db8::5");
    ASSERT_FALSE(c->Write(bytes("hello")).second);
    Bytes got(5);
    ASSERT_FALSE(base::ReadFull(*c, got)) << host;
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    c->Close();
  }
  // Two connections were seen, and the dialer got each dialled destination with the server's port.
  EXPECT_EQ(engine_->Stats().TCPSeen, 2u);
  ASSERT_EQ(dialer_->tcpCount(), 2u);
  EXPECT_EQ(dialer_->tcpDials[0].String(), "203.0.113.5:" + std::to_string(echo.port()));
  EXPECT_EQ(dialer_->tcpDials[1].String(), "[2001:db8::5]:" + std::to_string(echo.port()));
}

TEST_F(EngineNet, HundredMegabytesEachWayByteExact) {
  start();
  constexpr uint64_t kSize = 100u << 20;
  // Download: the server sends the pattern and closes its side.
  server source([&](std::shared_ptr<base::TCPConn> c) {
    Bytes b(65536);
    for (uint64_t off = 0; off < kSize;) {
      size_t n = std::min<uint64_t>(b.size(), kSize - off);
      for (size_t i = 0; i < n; i++) b[i] = pattern(off + i);
      // A failed write ends the handler early.
      if (c->Write(std::span<const uint8_t>(b.data(), n)).second) return;
      off += n;
    }
    c->CloseWrite();
    Bytes rest(16);
    c->Read(rest);
  });
  // Upload: the server checks what arrives and answers with "ok" or "bad".
  server sink([&](std::shared_ptr<base::TCPConn> c) {
    Bytes b(65536);
    uint64_t off = 0;
    bool good = true;
    for (;;) {
      auto [n, err] = c->Read(b);
      // Every byte is checked against its offset, across reads of any size.
      for (size_t i = 0; i < n; i++) good = good && b[i] == pattern(off + i);
      off += n;
      if (err) break;
    }
    // The verdict goes out only after the upload's end arrived as a read error, over the direction
    // still open.
    c->Write(bytes(good && off == kSize ? "ok" : "bad"));
    c->CloseWrite();
  });

  std::thread down([&] {
    auto [c, err] = dial("203.0.113.10:" + std::to_string(source.port()));
    ASSERT_FALSE(err) << err.Text();
    Bytes b(65536);
    uint64_t off = 0;
    bool good = true;
    for (;;) {
      auto [n, rerr] = c->Read(b);
      for (size_t i = 0; i < n; i++) good = good && b[i] == pattern(off + i);
      off += n;
      if (rerr) {
        // The download must end with a clean end of stream, not a reset.
        EXPECT_TRUE(rerr.Is(base::ErrEOF())) << rerr.Text();
        break;
      }
    }
    EXPECT_EQ(off, kSize);
    EXPECT_TRUE(good);
  });
  std::thread up([&] {
    auto [c, err] = dial("203.0.113.11:" + std::to_string(sink.port()));
    ASSERT_FALSE(err) << err.Text();
    Bytes b(65536);
    for (uint64_t off = 0; off < kSize;) {
      size_t n = std::min<uint64_t>(b.size(), kSize - off);
      for (size_t i = 0; i < n; i++) b[i] = pattern(off + i);
      ASSERT_FALSE(c->Write(std::span<const uint8_t>(b.data(), n)).second);
      off += n;
    }
    // The half-close sends the upload's end; the two-byte verdict then comes back on the read
    // side, which is still open.
    ASSERT_FALSE(c->CloseWrite());
    Bytes verdict(2);
    ASSERT_FALSE(base::ReadFull(*c, verdict));
    EXPECT_EQ(std::string(verdict.begin(), verdict.end()), "ok");
  });
  down.join();
  up.join();
}

TEST_F(EngineNet, HalfClosesCarryAcrossBothWays) {
  start();
  // The application finishes first: the server reads the end, then still answers.
  server answerAfterEnd([](std::shared_ptr<base::TCPConn> c) {
    Bytes b(64);
    std::string got;
    for (;;) {
      auto [n, err] = c->Read(b);
      got.append(b.begin(), b.begin() + n);
      if (err) break;
    }
    // Written after the server read the end, so the engine must keep the way back open after the
    // application's FIN.
    c->Write(bytes("after end: " + got));
    c->CloseWrite();
  });
  {
    auto [c, err] = dial("203.0.113.20:" + std::to_string(answerAfterEnd.port()));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(c->Write(bytes("question")).second);
    ASSERT_FALSE(c->CloseWrite());
    Bytes b(64);
    std::string got;
    for (;;) {
      auto [n, rerr] = c->Read(b);
      got.append(b.begin(), b.begin() + n);
      if (rerr) {
        EXPECT_TRUE(rerr.Is(base::ErrEOF())) << rerr.Text();
        break;
      }
    }
    EXPECT_EQ(got, "after end: question");
  }
  // The server finishes first: the application reads the end and can still send.
  base::Signal serverGot;
  std::string serverText;
  server endFirst([&](std::shared_ptr<base::TCPConn> c) {
    c->Write(bytes("bye"));
    c->CloseWrite();
    Bytes b(64);
    for (;;) {
      auto [n, err] = c->Read(b);
      serverText.append(b.begin(), b.begin() + n);
      if (err) break;
    }
    serverGot.Set();
  });
  {
    auto [c, err] = dial("203.0.113.21:" + std::to_string(endFirst.port()));
    ASSERT_FALSE(err) << err.Text();
    Bytes b(3);
    ASSERT_FALSE(base::ReadFull(*c, b));
    EXPECT_EQ(std::string(b.begin(), b.end()), "bye");
    Bytes more(1);
    // After "bye", the server's half-close reaches the application as an end of stream.
    EXPECT_TRUE(c->Read(more).second.Is(base::ErrEOF()));
    // Writing after that end must still reach the server.
    ASSERT_FALSE(c->Write(bytes("still talking")).second);
    ASSERT_FALSE(c->CloseWrite());
    ASSERT_TRUE(serverGot.WaitFor(10s));
    EXPECT_EQ(serverText, "still talking");
  }
  // Both sides finished: the flow ends at once, without waiting for a tick.
  EXPECT_TRUE(eventually([&] { return engine_->Stats().TCPFlows == 0; }, 3s));
}

TEST_F(EngineNet, RefusalResetsWithoutAHandshake) {
  start();
  // The phone refuses port 4444 with a connection-refused open error.
  dialer_->tcp[4444] = [](const base::Context&) -> std::pair<std::shared_ptr<TCPStream>, base::Error> {
    return {nullptr, mux::NewOpenError(mux::IPEndpoint(*base::IPAddr::Parse("203.0.113.30"), 4444),
                                       mux::kStatusConnectionRefused)};
  };
  auto before = engine_->Stats();
  auto [c, err] = dial("203.0.113.30:4444");
  ASSERT_TRUE(err);
  auto* se = err.As<base::SysError>();
  ASSERT_NE(se, nullptr) << err.Text();
  // The stack answered the SYN with a reset, which the kernel reports as connection refused.
  EXPECT_TRUE(se->ConnectionRefused()) << err.Text();
  auto after = engine_->Stats();
  // The request is counted as seen but never becomes a relayed flow.
  EXPECT_EQ(after.TCPSeen, before.TCPSeen + 1);
  EXPECT_EQ(after.TCPFlows, 0);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // Exactly one log line, beginning with the open failure and the destination.
  EXPECT_EQ(lines[0].rfind("open FAILED 203.0.113.30:4444: mux: phone could not open", 0), 0u) << lines[0];
}

TEST_F(EngineNet, UnansweredDialResetsAfterDialTimeoutAndRetransmittedSYNsDialOnce) {
  Options o;
  o.DialTimeout = 2500ms;  // the kernel retransmits its SYN after 1 s and 3 s
  start(o);
  // Blocks until the engine's dial context ends.
  dialer_->tcp[4445] = [](const base::Context& ctx) -> std::pair<std::shared_ptr<TCPStream>, base::Error> {
    ctx.Wait();
    return {nullptr, ctx.Err()};
  };
  auto t0 = base::Now();
  auto [c, err] = dial("203.0.113.31:4445");
  auto took = base::Now() - t0;
  ASSERT_TRUE(err);
  auto* se = err.As<base::SysError>();
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_TRUE(se->ConnectionRefused()) << err.Text();
  // At least the dial timeout, less 100 ms of slack.
  EXPECT_GE(took, 2400ms);
  // The kernel's retransmitted SYNs during the wait did not start a second dial.
  EXPECT_EQ(dialer_->tcpCount(), 1u);
  EXPECT_EQ(engine_->Stats().TCPSeen, 1u);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // The engine logs the context's own error text.
  EXPECT_NE(lines[0].find("context deadline exceeded"), std::string::npos) << lines[0];
}

TEST_F(EngineNet, IdleLimits) {
  Options o;
  o.HalfClosedIdle = 2s;  // ticks every second
  o.OpenIdle = 3s;
  start(o);
  // The servers read to the end and then keep their side open, silent.
  server silent([](std::shared_ptr<base::TCPConn> c) {
    Bytes b(64);
    while (!c->Read(b).second) {
    }
  });
  // Both flows start after t0, so their last activity is after it too.
  auto t0 = base::Now();
  auto ra = dial("203.0.113.40:" + std::to_string(silent.port()));
  auto rh = dial("203.0.113.41:" + std::to_string(silent.port()));
  ASSERT_FALSE(ra.second || rh.second);
  auto a = ra.first, h = rh.first;
  // h is half-closed by the application; a stays open in both directions.
  ASSERT_FALSE(h->CloseWrite());
  // The application learns of the end by its read ending.
  auto endOf = [&](base::TCPConn& c) {
    Bytes b(64);
    // The 15 s deadline turns a flow that never ends into a failed check instead of a hang.
    c.SetReadDeadline(base::Now() + 15s);
    while (!c.Read(b).second) {
    }
    return base::Now() - t0;
  };
  base::Duration openEnd{}, halfEnd{};
  std::thread ta([&] { openEnd = endOf(*a); });
  std::thread th([&] { halfEnd = endOf(*h); });
  ta.join();
  th.join();
  // Half-closed: more than 2 s after the last byte, at most one tick later.
  EXPECT_GE(halfEnd, 2s);
  EXPECT_LT(halfEnd, 4s);
  // Open in both directions: more than 3 s.
  EXPECT_GE(openEnd, 3s);
  EXPECT_LT(openEnd, 5s);
  EXPECT_TRUE(eventually([&] { return engine_->Stats().TCPFlows == 0; }, 3s));
  // Ends by idling are not logged.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(EngineNet, FiveHundredConcurrentConnections) {
  start();
  server echo([](std::shared_ptr<base::TCPConn> c) { base::Copy(*c, *c); c->CloseWrite(); });
  constexpr int kConns = 500;
  // Taken before any connection, to compare with after all have ended.
  size_t threadsBefore = threadsNow();
  std::vector<std::shared_ptr<base::TCPConn>> conns;
  for (int i = 0; i < kConns; i++) {
    // Spreads the 500 connections over 100 destination addresses, five on each.
    auto [c, err] = dial("203.0.113." + std::to_string(50 + i % 100) + ":" + std::to_string(echo.port()));
    ASSERT_FALSE(err) << i << ": " << err.Text();
    conns.push_back(c);
  }
  EXPECT_TRUE(eventually([&] { return engine_->Stats().TCPFlows == kConns; }));
  // All are written before any is read, so all 500 flows carry data at the same time.
  for (int i = 0; i < kConns; i++) {
    std::string msg = "conn " + std::to_string(i);
    ASSERT_FALSE(conns[i]->Write(bytes(msg)).second);
  }
  for (int i = 0; i < kConns; i++) {
    std::string msg = "conn " + std::to_string(i);
    Bytes got(msg.size());
    ASSERT_FALSE(base::ReadFull(*conns[i], got)) << i;
    EXPECT_EQ(std::string(got.begin(), got.end()), msg);
    conns[i]->Close();
  }
  EXPECT_TRUE(eventually([&] { return engine_->Stats().TCPFlows == 0; }));
  // Every connection was counted once.
  EXPECT_EQ(engine_->Stats().TCPSeen, uint64_t{kConns});
  // A flow's threads end with it (the test server's own ones too); base's
  // shared timer and socket waker threads may have started on first use.
  EXPECT_TRUE(eventually([&] { return threadsNow() <= threadsBefore + 2; })) << threadsNow() << " > " << threadsBefore;
}

TEST_F(EngineNet, CloseWithLiveFlowsEndsThemAllSilently) {
  start();
  server hold([](std::shared_ptr<base::TCPConn> c) {
    Bytes b(64);
    while (!c->Read(b).second) {
    }
  });
  // Taken with the engine running, so the engine's own threads are included.
  size_t threadsBefore = threadsNow();
  std::vector<std::shared_ptr<base::TCPConn>> conns;
  for (int i = 0; i < 5; i++) {
    auto [c, err] = dial("203.0.113.60:" + std::to_string(hold.port()));
    ASSERT_FALSE(err) << err.Text();
    conns.push_back(c);
  }
  // A UDP flow and a dial in flight too.
  auto [usrv, serr] = base::ListenUDP("127.0.0.1:0");
  ASSERT_FALSE(serr);
  auto [u, uerr] = base::DialUDP(base::Context::Background(),
                                 "203.0.113.61:" + std::to_string(usrv->LocalAddrPort().port));
  ASSERT_FALSE(uerr);
  // This datagram opens the UDP flow counted as UDPFlows 1 below.
  ASSERT_FALSE(u->Write(bytes("x")));
  dialer_->tcp[4446] = [](const base::Context& ctx) -> std::pair<std::shared_ptr<TCPStream>, base::Error> {
    ctx.Wait();
    return {nullptr, ctx.Err()};
  };
  // A dial to 4446 blocks in the dialer until its context ends; the client gives up after 2 s.
  std::thread pending([&] { dial("203.0.113.62:4446", 2s); });
  EXPECT_TRUE(eventually([&] { return engine_->Stats().TCPFlows == 5 && engine_->Stats().UDPFlows == 1; }));
  // Five held connections plus the pending dial.
  EXPECT_TRUE(eventually([&] { return dialer_->tcpCount() == 6; }));
  engine_->Close();
  EXPECT_TRUE(eventually([&] { return engine_->Stats().TCPFlows == 0 && engine_->Stats().UDPFlows == 0; }));
  pending.join();
  // Closing must not log anything for the flows it ends.
  EXPECT_TRUE(logLines().empty()) << logLines()[0];
  // Nothing of the engine's keeps running (the pumps and its timer are gone too).
  EXPECT_TRUE(eventually([&] { return threadsNow() + 3 <= threadsBefore + 2; })) << threadsNow();
}

TEST_F(EngineNet, UDPRelayBothWays) {
  start();
  auto [srv, err] = base::ListenUDP("127.0.0.1:0");
  ASSERT_FALSE(err);
  uint16_t port = srv->LocalAddrPort().port;
  // A connected socket to an outside address with the server's port; the test dialer sends the
  // flow to that port on loopback.
  auto [u, uerr] = base::DialUDP(base::Context::Background(), "198.51.100.9:" + std::to_string(port));
  ASSERT_FALSE(uerr);
  Bytes b(65535);
  for (int i = 0; i < 3; i++) {
    std::string msg = "ping " + std::to_string(i);
    ASSERT_FALSE(u->Write(bytes(msg)));
    srv->SetReadDeadline(base::Now() + 5s);
    // from is the address of the loopback socket the dialer opened for this flow.
    auto [n, from, rerr] = srv->ReadFrom(b);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(std::string(b.begin(), b.begin() + n), msg);
    // The reply to from must go back through the engine to u.
    ASSERT_FALSE(srv->WriteTo(bytes("pong " + std::to_string(i)), from));
    u->SetReadDeadline(base::Now() + 5s);
    auto [m, rerr2] = u->Read(b);
    ASSERT_FALSE(rerr2) << rerr2.Text();
    EXPECT_EQ(std::string(b.begin(), b.begin() + m), "pong " + std::to_string(i));
  }
  // Three datagrams of one 4-tuple made one dial and one flow.
  EXPECT_EQ(dialer_->udpCount(), 1u);
  EXPECT_EQ(engine_->Stats().UDPFlows, 1);

  // A flow whose first datagram is longer than the MTU (it arrives in
  // fragments) is relayed whole, and so is a long answer.
  std::string big(4000, 'b');
  // Cycling letters make lost or misordered fragments show up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  for (std::string host : {"198.51.100.11", "[2001:db8::11]"}) {
    auto [v, verr] = base::DialUDP(base::Context::Background(), host + ":" + std::to_string(port));
    ASSERT_FALSE(verr);
    ASSERT_FALSE(v->Write(bytes(big)));
    srv->SetReadDeadline(base::Now() + 5s);
    auto [n, from, rerr] = srv->ReadFrom(b);
    ASSERT_FALSE(rerr) << host << ": " << rerr.Text();
    EXPECT_EQ(std::string(b.begin(), b.begin() + n), big) << host;
    // An 8,000-byte reply, far over the MTU, must arrive as one datagram of the same length.
    ASSERT_FALSE(srv->WriteTo(bytes(big + big), from));
    v->SetReadDeadline(base::Now() + 5s);
    auto [m, rerr2] = v->Read(b);
    ASSERT_FALSE(rerr2) << host << ": " << rerr2.Text();
    EXPECT_EQ(std::string(b.begin(), b.begin() + m), big + big) << host;
  }
}

TEST_F(EngineNet, UDPRefusals) {
  Options o;
  start(o);
  // Multicast, link-local and the interface's own subnets; multicast stays refused on port 53 too.
  const char* refused[] = {"239.255.255.250:1900", "224.0.0.251:5353", "224.0.0.251:53", "169.254.10.10:9",
                           "10.255.0.2:9", "[fd00:b0a7::2]:9", "[ff02::fb%brv0]:5353", "[ff05::fb]:53", "[fe80::1%brv0]:9"};
  for (const char* to : refused) {
    auto [u, err] = base::DialUDP(base::Context::Background(), to);
    ASSERT_FALSE(err) << to << ": " << err.Text();
    // Each send's result is not checked.
    u->Write(bytes("x"));
  }
  // A datagram that is relayed, sent after all of them: once its dial is seen,
  // the ones before have been dealt with.
  auto [ok, okerr] = base::DialUDP(base::Context::Background(), "198.51.100.10:9");
  ASSERT_FALSE(okerr);
  ASSERT_FALSE(ok->Write(bytes("x")));
  ASSERT_TRUE(eventually([&] { return dialer_->udpCount() >= 1; }));
  // A further 200 ms gives any late dial for a refused destination time to show.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(dialer_->udpCount(), 1u);
  EXPECT_EQ(dialer_->udpDials[0].String(), "198.51.100.10:9");
}

TEST_F(EngineNet, UDPIdleRidesOnTheReadDeadline) {
  Options o;
  // With a 1 s limit, eight replies spaced at least 300 ms apart carry the flow well past it.
  o.UDPIdle = 1s;
  start(o);
  auto [srv, err] = base::ListenUDP("127.0.0.1:0");
  ASSERT_FALSE(err);
  std::string to = "198.51.100.20:" + std::to_string(srv->LocalAddrPort().port);
  auto [u, uerr] = base::DialUDP(base::Context::Background(), to);
  ASSERT_FALSE(uerr);
  ASSERT_FALSE(u->Write(bytes("hi")));
  Bytes b(64);
  srv->SetReadDeadline(base::Now() + 5s);
  auto [n, from, rerr] = srv->ReadFrom(b);
  ASSERT_FALSE(rerr);
  ASSERT_TRUE(eventually([&] { return engine_->Stats().UDPFlows == 1; }));
  // Traffic from the phone alone keeps the flow open well past the limit.
  for (int i = 0; i < 8; i++) {
    ASSERT_FALSE(srv->WriteTo(bytes("tick"), from));
    u->SetReadDeadline(base::Now() + 2s);
    ASSERT_FALSE(u->Read(b).second) << i;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(engine_->Stats().UDPFlows, 1);
  EXPECT_EQ(dialer_->udpCount(), 1u);
  // Silence in both directions ends it within two limits.
  auto t0 = base::Now();
  ASSERT_TRUE(eventually([&] { return engine_->Stats().UDPFlows == 0; }, 5s));
  // The flow ended within 2.5 s of the last traffic.
  EXPECT_LT(base::Now() - t0, 2500ms);
  // The next datagram of the same 4-tuple is a new flow.
  ASSERT_FALSE(u->Write(bytes("again")));
  // A second dial means the old flow was really gone.
  EXPECT_TRUE(eventually([&] { return dialer_->udpCount() == 2; }));
}

// RD is set, and the message is made by DNSBuilder.
Bytes dnsQuery(uint16_t id, const std::string& name, uint16_t type) {
  DNSHeader h;
  h.ID = id;
  h.RecursionDesired = true;
  DNSBuilder b(h);
  b.Question({*DNSName::Parse(name), type, kClassINET});
  return *b.Finish();
}

TEST_F(EngineNet, DNSIsAnsweredHereWhateverTheServer) {
  start();
  Bytes b(65535);
  // To a public resolver's address, to the adapter's own DNS address, over IPv6.
  for (const char* server : {"192.0.2.53:53", "10.255.0.2:53", "[2001:db8::53]:53"}) {
    auto [u, err] = base::DialUDP(base::Context::Background(), server);
    ASSERT_FALSE(err) << server;
    ASSERT_FALSE(u->Write(dnsQuery(0x1234, "www.example.com", kTypeA)));
    u->SetReadDeadline(base::Now() + 5s);
    auto [n, rerr] = u->Read(b);
    ASSERT_FALSE(rerr) << server << ": " << rerr.Text();
    DNSParser p(std::span<const uint8_t>(b.data(), n));
    auto h = p.Header();
    ASSERT_TRUE(h);
    // The resolver replied with ID 0xffff, yet the query's ID comes back.
    EXPECT_EQ(h->ID, 0x1234);
    EXPECT_EQ(h->ANCount, 1);
    p.Question();
    EXPECT_EQ(p.Record()->Data, (Bytes{192, 0, 2, 44}));
  }
  // All three reached the resolver, none was dialled as UDP, and DNS datagrams are counted but not
  // as UDP flows.
  EXPECT_EQ(resolver_->calls, 3);
  EXPECT_EQ(dialer_->udpCount(), 0u);  // nothing went to any server
  EXPECT_EQ(engine_->Stats().DNSCount, 3u);
  EXPECT_EQ(engine_->Stats().UDPFlows, 0);

  // AAAA locally; malformed and response messages unanswered; SERVFAIL on failure.
  auto [u, err] = base::DialUDP(base::Context::Background(), "192.0.2.53:53");
  ASSERT_FALSE(err);
  // Three bytes are too short for a header.
  ASSERT_FALSE(u->Write(Bytes{1, 2, 3}));
  Bytes resp = dnsQuery(0x7777, "x.example", kTypeA);
  // QR set: a response, not a query.
  resp[2] |= 0x80;
  ASSERT_FALSE(u->Write(resp));
  ASSERT_FALSE(u->Write(dnsQuery(0x5555, "www.example.com", kTypeAAAA)));
  ASSERT_FALSE(u->Write(dnsQuery(0x6666, "fail.example", kTypeA)));
  // Keyed by ID, so the check holds whichever order the two replies arrive in.
  std::map<uint16_t, int> rcodes;
  for (int i = 0; i < 2; i++) {
    u->SetReadDeadline(base::Now() + 5s);
    auto [n, rerr] = u->Read(b);
    ASSERT_FALSE(rerr) << rerr.Text();
    DNSParser p(std::span<const uint8_t>(b.data(), n));
    auto h = p.Header();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ANCount, 0);
    rcodes[h->ID] = h->RCode;
  }
  // AAAA gets NOERROR without the resolver; the failed lookup gets SERVFAIL (2).
  EXPECT_EQ(rcodes, (std::map<uint16_t, int>{{0x5555, 0}, {0x6666, 2}}));
  u->SetReadDeadline(base::Now() + 300ms);
  EXPECT_TRUE(u->Read(b).second.Timeout());  // nothing for the two bad ones
  EXPECT_EQ(resolver_->calls, 4);            // AAAA never reached it
  // Three earlier queries plus these four datagrams, bad ones included.
  EXPECT_EQ(engine_->Stats().DNSCount, 7u);

  // A reply longer than the MTU goes out whole, as one datagram.
  ASSERT_FALSE(u->Write(dnsQuery(0x4444, "big.example", kTypeA)));
  u->SetReadDeadline(base::Now() + 5s);
  {
    auto [n, rerr] = u->Read(b);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_GT(n, 3000u);
    DNSParser p(std::span<const uint8_t>(b.data(), n));
    auto h = p.Header();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ID, 0x4444);
    // All 300 answers are in one reply, and Truncated is clear.
    EXPECT_EQ(h->ANCount, 300);
    EXPECT_FALSE(h->Truncated);
  }

  // Replies go out in the order they are ready.
  ASSERT_FALSE(u->Write(dnsQuery(1, "slow.example", kTypeA)));
  ASSERT_FALSE(u->Write(dnsQuery(2, "fast.example", kTypeA)));
  std::vector<uint16_t> order;
  for (int i = 0; i < 2; i++) {
    u->SetReadDeadline(base::Now() + 5s);
    auto [n, rerr] = u->Read(b);
    ASSERT_FALSE(rerr) << rerr.Text();
    order.push_back(uint16_t(b[0] << 8 | b[1]));
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{2, 1}));
}

TEST_F(EngineNet, PingToAnOutsideAddressGetsNoReply) {
  start();
  server echo([](std::shared_ptr<base::TCPConn> c) { base::Copy(*c, *c); });
  // ping gets no reply within its 1 s wait, yet TCP to the same address is relayed below.
  EXPECT_FALSE(ns_->Run("ping -c 1 -W 1 203.0.113.70"));
  auto [c, err] = dial("203.0.113.70:" + std::to_string(echo.port()));
  EXPECT_FALSE(err) << "TCP to the same address is relayed";
}

}  // namespace
}  // namespace brivola::tunnel
