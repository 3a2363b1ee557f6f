/*
 * Exercises the blocking network layer over loopback: TCP listeners and connections, UDP sockets,
 * name lookup, and the error kinds of system errors. Most tests build a connected client and
 * server with Connect and start a blocking call on a std::async thread. ReturnsWithin first shows
 * the call is still pending. The test then closes the socket, moves a deadline or sends peer data,
 * and expects a prompt return with the expected error. BigBuffer supplies writes large enough to
 * fill socket buffers. TinyBacklogListener is a raw socket with the smallest queue, used to hold a
 * dial pending where the system allows it.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace brivola::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for "returns promptly": slow CI machines and wine stay well inside.
constexpr auto kPrompt = 5s;

// Views the characters of s as bytes without copying; the span is valid only while s's storage
// lives, which holds for the literals and strings passed here.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// True when the result is ready within d; the result is left in the future, so get() still
// follows. The default kPrompt bounds calls expected to return, while short bounds such as 100ms
// check that a call is still blocked.
template <class F>
bool ReturnsWithin(std::future<F>& f, Duration d = kPrompt) {
  return f.wait_for(d) == std::future_status::ready;
}

// A listener and both ends of one accepted connection; members stay null when listening, dialing
// or accepting failed, which each test checks with ASSERT_TRUE(p.client && p.server).
struct Pair {
  std::unique_ptr<TCPListener> ln;
  std::shared_ptr<TCPConn> client, server;
};

// Accept is started on another thread before the dial because it blocks until the dial arrives;
// listening on port 0 picks a free port, which the dial reads back through Port().
Pair Connect(std::string_view listenAddr = "127.0.0.1:0", std::string_view dialHost = "127.0.0.1") {
  Pair p;
  auto [ln, err] = ListenTCP(listenAddr);
  EXPECT_FALSE(err) << err.Text();
  if (err) return p;
  p.ln = std::move(ln);
  auto acc = std::async(std::launch::async, [&] { return p.ln->Accept(); });
  auto [c, derr] = DialTCP(Context::Background(), JoinHostPort(dialHost, std::to_string(p.ln->Port())));
  EXPECT_FALSE(derr) << derr.Text();
  p.client = c;
  // When the dial failed, closing the listener wakes the pending Accept with ErrClosed so
  // acc.get() below cannot wait forever.
  if (derr) p.ln->Close();
  auto [s, aerr] = acc.get();
  EXPECT_FALSE(aerr) << aerr.Text();
  p.server = s;
  return p;
}

// Far more than the socket buffers of both ends hold; the contents do not matter.
std::span<const uint8_t> BigBuffer() {
  // 64 << 20 = 67108864 bytes, 64 MiB.
  constexpr size_t kSize = 64 << 20;
  // Built once on first use, left uninitialised, and shared by every test that calls BigBuffer.
  static const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kSize);
  return {buf.get(), kSize};
}

// Probes by listening on [::1] with port 0; the listener closes again when ln leaves scope.
bool HaveIPv6Loopback() {
  auto [ln, err] = ListenTCP("[::1]:0");
  return !err;
}

TEST(Net, CloseWakesBlockedReadAndAccept) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  uint8_t buf[16];
  // Each blocking call is first shown to be pending after 100ms, so its later prompt return must
  // come from Close and not from finishing by itself.
  auto reader = std::async(std::launch::async, [&] { return p.server->Read(buf); });
  EXPECT_FALSE(ReturnsWithin(reader, 100ms));  // really blocked
  EXPECT_FALSE(p.server->Close());
  ASSERT_TRUE(ReturnsWithin(reader));
  auto [n, err] = reader.get();
  EXPECT_EQ(n, 0u);
  // The local Close, not the peer, ended the read, so the error is ErrClosed and not ErrEOF.
  EXPECT_TRUE(err.Is(ErrClosed())) << err.Text();
  // Everything after Close reports the closed connection; a second Close is harmless.
  EXPECT_TRUE(p.server->Read(buf).second.Is(ErrClosed()));
  EXPECT_TRUE(p.server->Write(Bytes("x")).second.Is(ErrClosed()));
  EXPECT_TRUE(p.server->CloseWrite().Is(ErrClosed()));
  EXPECT_TRUE(p.server->SetNoDelay(true).Is(ErrClosed()));
  EXPECT_TRUE(p.server->Close().Is(ErrClosed()));
  // The peer sees the end of the stream.
  ASSERT_FALSE(p.client->SetReadDeadline(Now() + kPrompt));
  // A zero count is the end of stream produced by the server's Close; the deadline above turns a
  // missing end into a failure instead of a hang.
  EXPECT_EQ(p.client->Read(buf).first, 0u);

  auto acceptor = std::async(std::launch::async, [&] { return p.ln->Accept(); });
  EXPECT_FALSE(ReturnsWithin(acceptor, 100ms));
  EXPECT_FALSE(p.ln->Close());
  ASSERT_TRUE(ReturnsWithin(acceptor));
  auto [c, aerr] = acceptor.get();
  // A failed Accept returns no connection alongside its error.
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(aerr.Is(ErrClosed())) << aerr.Text();
  EXPECT_TRUE(p.ln->Accept().second.Is(ErrClosed()));
  EXPECT_TRUE(p.ln->Close().Is(ErrClosed()));
}

TEST(Net, CloseWakesBlockedWrite) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  // Nobody reads at the server, so a large write fills the buffers and blocks.
  std::span<const uint8_t> big = BigBuffer();
  // big is captured by reference; it refers to the static buffer, which lives for the whole
  // process.
  auto writer = std::async(std::launch::async, [&] { return p.client->Write(big); });
  EXPECT_FALSE(ReturnsWithin(writer, 200ms));
  p.client->Close();
  ASSERT_TRUE(ReturnsWithin(writer));
  auto [n, err] = writer.get();
  // The server never reads, so only part of the 64 MiB leaves; Write reports that partial count
  // together with ErrClosed.
  EXPECT_LT(n, big.size());
  EXPECT_TRUE(err.Is(ErrClosed())) << err.Text();
}

TEST(Net, ReadDeadlines) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  uint8_t buf[16];

  // A deadline in the past fails at once, even with data waiting.
  ASSERT_FALSE(p.client->Write(Bytes("a")).second);
  // One second in the past: the wait fails before the waiting byte is taken, so it is still there
  // for the next step.
  ASSERT_FALSE(p.server->SetReadDeadline(Now() - 1s));
  auto [n0, e0] = p.server->Read(buf);
  EXPECT_EQ(n0, 0u);
  EXPECT_TRUE(e0.Is(ErrTimeout()));
  EXPECT_TRUE(e0.Timeout());
  // The time-out's text is fixed, so messages built on it stay stable.
  EXPECT_EQ(e0.Text(), "i/o timeout");

  // Cleared, the waiting byte is read.
  ASSERT_FALSE(p.server->SetReadDeadline(kNoDeadline));
  auto [n1, e1] = p.server->Read(buf);
  EXPECT_FALSE(e1);
  EXPECT_EQ(n1, 1u);

  // Moved earlier while blocked: the reader times out at once.
  ASSERT_FALSE(p.server->SetReadDeadline(Now() + 1h));
  auto r1 = std::async(std::launch::async, [&] { return p.server->Read(buf); });
  EXPECT_FALSE(ReturnsWithin(r1, 100ms));
  // Now() has already passed when the blocked reader rechecks, so it returns with a time-out
  // instead of sleeping out the remaining hour.
  ASSERT_FALSE(p.server->SetReadDeadline(Now()));
  ASSERT_TRUE(ReturnsWithin(r1));
  EXPECT_TRUE(r1.get().second.Timeout());

  // Moved later while blocked: no time-out at the old deadline; the data arrives.
  ASSERT_FALSE(p.server->SetReadDeadline(Now() + 300ms));
  auto r2 = std::async(std::launch::async, [&] { return p.server->Read(buf); });
  // Lets the reader start waiting under the 300ms deadline before the deadline is moved.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(p.server->SetReadDeadline(Now() + 1h));
  // 600ms runs well past the original 300ms deadline, proving the old deadline no longer fires.
  EXPECT_FALSE(ReturnsWithin(r2, 600ms));
  ASSERT_FALSE(p.client->Write(Bytes("b")).second);
  ASSERT_TRUE(ReturnsWithin(r2));
  auto [n2, e2] = r2.get();
  EXPECT_FALSE(e2) << e2.Text();
  EXPECT_EQ(n2, 1u);

  // Cleared while blocked: the reader keeps waiting until data comes.
  ASSERT_FALSE(p.server->SetReadDeadline(Now() + 300ms));
  auto r3 = std::async(std::launch::async, [&] { return p.server->Read(buf); });
  std::this_thread::sleep_for(50ms);
  // SetDeadline clears the read deadline as well, since it sets both directions.
  ASSERT_FALSE(p.server->SetDeadline(kNoDeadline));
  EXPECT_FALSE(ReturnsWithin(r3, 600ms));
  ASSERT_FALSE(p.client->Write(Bytes("c")).second);
  ASSERT_TRUE(ReturnsWithin(r3));
  EXPECT_FALSE(r3.get().second);
}

TEST(Net, WriteDeadlineReportsProgress) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::span<const uint8_t> big = BigBuffer();
  // With 300ms to push 64 MiB into buffers nobody drains, the write fills them and then times out.
  // n counts what was accepted before the deadline, so 0 < n < big.size().
  ASSERT_FALSE(p.client->SetWriteDeadline(Now() + 300ms));
  auto w = std::async(std::launch::async, [&] { return p.client->Write(big); });
  ASSERT_TRUE(ReturnsWithin(w));
  auto [n, err] = w.get();
  EXPECT_TRUE(err.Timeout()) << err.Text();
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, big.size());
}

TEST(Net, HalfCloseAndReadFull) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  // Bounds every blocking call in this test so a failure ends in a time-out instead of a hang.
  ASSERT_FALSE(p.server->SetDeadline(Now() + kPrompt));
  ASSERT_FALSE(p.client->SetDeadline(Now() + kPrompt));

  ASSERT_FALSE(p.client->Write(Bytes("hello")).second);
  // The end of stream follows "hello"; the client can still read afterwards.
  ASSERT_FALSE(p.client->CloseWrite());
  uint8_t four[4];
  // "hell" is the first four of the five bytes sent.
  ASSERT_FALSE(ReadFull(*p.server, four));
  EXPECT_EQ(std::string(four, four + 4), "hell");
  // One byte left, then the end: a read of four ends part-way.
  EXPECT_TRUE(ReadFull(*p.server, four).Is(ErrUnexpectedEOF()));
  // Nothing left at all: the clean end.
  EXPECT_TRUE(ReadFull(*p.server, four).Is(ErrEOF()));
  // Once at the end, a plain Read keeps reporting ErrEOF.
  EXPECT_TRUE(p.server->Read(four).second.Is(ErrEOF()));

  // The other direction still works after the half close.
  ASSERT_FALSE(p.server->Write(Bytes("world")).second);
  // The server's full Close still lets the client read the bytes already written, then the end.
  ASSERT_FALSE(p.server->Close());
  uint8_t five[5];
  ASSERT_FALSE(ReadFull(*p.client, five));
  EXPECT_EQ(std::string(five, five + 5), "world");
  EXPECT_TRUE(p.client->Read(five).second.Is(ErrEOF()));
}

TEST(Net, AddressesAndOptions) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.ln->Addr().network, "tcp");
  EXPECT_EQ(p.ln->Addr().String(), "127.0.0.1:" + std::to_string(p.ln->Port()));
  // Port 0 was asked for; Port() reports the port the system actually chose.
  EXPECT_NE(p.ln->Port(), 0);
  // Both ends agree on the connection's two endpoints.
  EXPECT_EQ(p.client->RemoteAddrPort(), p.server->LocalAddrPort());
  EXPECT_EQ(p.server->RemoteAddrPort(), p.client->LocalAddrPort());
  EXPECT_EQ(p.client->LocalAddr().network, "tcp");
  EXPECT_EQ(p.client->LocalAddr().text, p.client->LocalAddrPort().String());
  EXPECT_EQ(p.client->RemoteAddr().text, p.ln->Addr().text);
  EXPECT_FALSE(p.client->SetNoDelay(true));
  EXPECT_FALSE(p.client->SetNoDelay(false));
  EXPECT_FALSE(p.client->SetKeepAlive(10s));
  // A zero period turns keep-alive off.
  EXPECT_FALSE(p.client->SetKeepAlive(Duration::zero()));
  // A literal name and a bad address.
  auto [c2, e2] = DialTCP(Context::Background(), "localhost:" + std::to_string(p.ln->Port()));
  EXPECT_FALSE(e2) << e2.Text();
  // No port at all.
  EXPECT_TRUE(DialTCP(Context::Background(), "127.0.0.1").second);
  // 99999 is beyond the largest port, 65535.
  EXPECT_TRUE(DialTCP(Context::Background(), "127.0.0.1:99999").second);
  // Listening also needs a port.
  EXPECT_TRUE(ListenTCP("127.0.0.1").second);
}

TEST(Net, TakenPortIsAnError) {
  // An empty host gives one dual-stack socket on all addresses; both an all-address listen and an
  // IPv4 loopback listen on its port must then fail.
  auto [ln, err] = ListenTCP(":0");
  ASSERT_FALSE(err) << err.Text();
  std::string port = std::to_string(ln->Port());
  for (std::string addr : {":" + port, "127.0.0.1:" + port}) {
    auto [ln2, err2] = ListenTCP(addr);
    EXPECT_TRUE(err2) << addr;
    EXPECT_EQ(ln2, nullptr);
  }
  // The reverse direction: a port held on IPv4 loopback must also refuse a later dual-stack listen
  // on it.
  auto [ln4, err4] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err4);
  auto [ln5, err5] = ListenTCP("127.0.0.1:" + std::to_string(ln4->Port()));
  EXPECT_TRUE(err5);
  auto [ln6, err6] = ListenTCP(":" + std::to_string(ln4->Port()));
  EXPECT_TRUE(err6) << "the dual-stack socket must not share a port taken on IPv4";
}

TEST(Net, DualStackListenerAcceptsBothFamilies) {
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (HaveIPv6Loopback())
    hosts.push_back("::1");
  else
    std::printf("no IPv6 loopback here: checking IPv4 only\n");
  for (const auto& host : hosts) {
    // Listening on ":0" makes one dual-stack socket; dialing it from each loopback family checks
    // that both families reach the same socket.
    Pair p = Connect(":0", host);
    ASSERT_TRUE(p.client && p.server) << host;
    IPAddrPort peer = p.server->RemoteAddrPort();
    EXPECT_EQ(peer.addr, *IPAddr::Parse(host)) << host;  // IPv4 peers come unmapped
    EXPECT_EQ(peer, p.client->LocalAddrPort());
    // The accepting side's local address is the loopback address the client dialed.
    EXPECT_EQ(p.server->LocalAddrPort().addr, *IPAddr::Parse(host));
    ASSERT_FALSE(p.client->Write(Bytes("x")).second);
    uint8_t b;
    ASSERT_FALSE(p.server->SetReadDeadline(Now() + kPrompt));
    EXPECT_EQ(p.server->Read({&b, 1}).first, 1u);
  }
}

TEST(Net, DialRefusedAndErrorKinds) {
  uint16_t port;
  {
    auto [ln, err] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err);
    port = ln->Port();
  }
  // 30 seconds only bounds the dial in case no refusal comes.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto [c, err] = DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
  cancel();
  ASSERT_TRUE(err);
  // As finds the SysError beneath the context the dial adds, which is visible in the message
  // prefix checked below.
  const SysError* se = err.As<SysError>();
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_TRUE(se->ConnectionRefused()) << err.Text();
  EXPECT_FALSE(se->HostUnreachable());
  // The dial prefixes "dial tcp <address>: " to the SysError's "connect: connection refused".
  EXPECT_EQ(err.Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // Each system code with the kinds it must report; the reset code matches none of them.
  struct Case {
    int code;
    bool refused, unreachable, timeout;
  };
#ifdef _WIN32
  const Case cases[] = {{WSAECONNREFUSED, true, false, false}, {WSAEHOSTUNREACH, false, true, false},
                        {WSAENETUNREACH, false, true, false},  {WSAHOST_NOT_FOUND, false, true, false},
                        {WSAETIMEDOUT, false, false, true},    {WSAECONNRESET, false, false, false}};
#else
  const Case cases[] = {{ECONNREFUSED, true, false, false}, {EHOSTUNREACH, false, true, false},
                        {ENETUNREACH, false, true, false},  {EAI_NONAME, false, true, false},
                        {ETIMEDOUT, false, false, true},    {ECONNRESET, false, false, false}};
#endif
  for (const auto& k : cases) {
    // Builds a SysError straight from each code, so every kind is checked without producing the
    // condition on a real network.
    Error e(std::make_shared<SysError>("op", k.code, "text"));
    // Wrapping first shows that As still finds the SysError under a wrapper.
    const SysError* s = Wrapf(e, "wrapped").As<SysError>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ConnectionRefused(), k.refused) << k.code;
    EXPECT_EQ(s->HostUnreachable(), k.unreachable) << k.code;
    // Timeout is read through Error, which reaches the SysError's own IsTimeout.
    EXPECT_EQ(e.Timeout(), k.timeout) << k.code;
    // Message joins op and text with ": ".
    EXPECT_EQ(e.Text(), "op: text");
  }

  // An empty host fails, and the failure is classed with names not found.
  auto [addrs, lerr] = LookupHost(Context::Background(), "");
  ASSERT_TRUE(lerr);
  ASSERT_NE(lerr.As<SysError>(), nullptr);
  EXPECT_TRUE(lerr.As<SysError>()->HostUnreachable());
  // A literal address comes back as exactly that one address.
  auto [lit, literr] = LookupHost(Context::Background(), "2001:db8::1");
  ASSERT_FALSE(literr);
  EXPECT_EQ(lit, std::vector<IPAddr>{*IPAddr::Parse("2001:db8::1")});
  auto [loc, locerr] = LookupHost(Context::Background(), "localhost");
  ASSERT_FALSE(locerr) << locerr.Text();
  ASSERT_FALSE(loc.empty());
  // Every address localhost resolves to must be loopback, whichever families the system returns.
  for (const auto& a : loc) EXPECT_TRUE(a.IsLoopback()) << a.String();
}

// A listener with the smallest backlog: once its queue is full, further
// connection attempts stay pending, which lets a test cancel a dial mid-way.
class TinyBacklogListener {
 public:
  TinyBacklogListener() {
#ifdef _WIN32
    WSADATA d;
    // Winsock must be started in this process before socket() can be used.
    WSAStartup(MAKEWORD(2, 2), &d);
#endif
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // A backlog of 0 asks for the smallest queue the system allows.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0 && listen(fd_, 0) == 0)
      port_ = ntohs(sin.sin_port);
  }
  ~TinyBacklogListener() {
#ifdef _WIN32
    closesocket(fd_);
#else
    close(fd_);
#endif
  }
  uint16_t port() const { return port_; }

 private:
#ifdef _WIN32
  SOCKET fd_;
#else
  int fd_;
#endif
  uint16_t port_ = 0;
};

TEST(Net, DialEndsWithItsContext) {
  // Already ended: nothing is tried.
  auto [done, cancelDone] = WithCancel(Context::Background());
  cancelDone();
  // The context is canceled before the call, so the dial reports ErrCanceled.
  EXPECT_TRUE(DialTCP(done, "127.0.0.1:1").second.Is(ErrCanceled()));

  TinyBacklogListener ln;
  ASSERT_NE(ln.port(), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ln.port());
  // Fill the queue until a dial stays pending (bounded number of tries).
  std::vector<std::shared_ptr<TCPConn>> held;
  bool pending = false;
  // Up to 64 dials of 300ms each. Dials that succeed take queue slots and are kept open in held so
  // the slots stay taken. The first dial that runs out of time shows the queue is full.
  for (int i = 0; i < 64 && !pending; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto [c, err] = DialTCP(ctx, addr);
    cancel();
    if (!err) {
      held.push_back(c);
      continue;
    }
    // A dial ended by its context's timeout reports ErrDeadlineExceeded, which also counts as a
    // time-out.
    ASSERT_TRUE(err.Is(ErrDeadlineExceeded())) << err.Text();
    EXPECT_TRUE(err.Timeout());
    pending = true;
  }
  if (!pending) GTEST_SKIP() << "this system accepts every connection; cannot hold a dial pending";

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is captured by value, so the thread keeps its own copy while this thread calls
  // cancel.
  auto dial = std::async(std::launch::async, [&, c = ctx] { return DialTCP(c, addr); });
  EXPECT_FALSE(ReturnsWithin(dial, 200ms));
  cancel();
  ASSERT_TRUE(ReturnsWithin(dial));
  auto [c, err] = dial.get();
  EXPECT_EQ(c, nullptr);
  // Canceling, unlike the timeout above, reports ErrCanceled.
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.Text();
}

TEST(Net, UDPRoundTripDeadlineAndClose) {
  // Runs once on an IPv4 socket and once on the dual-stack one.
  for (std::string listenAddr : {"127.0.0.1:0", ":0"}) {
    auto [srv, err] = ListenUDP(listenAddr);
    ASSERT_FALSE(err) << err.Text();
    auto [cli, derr] = DialUDP(Context::Background(), "127.0.0.1:" + std::to_string(srv->LocalAddrPort().port));
    ASSERT_FALSE(derr) << derr.Text();
    EXPECT_EQ(srv->LocalAddr().network, "udp");
    ASSERT_FALSE(srv->SetReadDeadline(Now() + kPrompt));
    ASSERT_FALSE(cli->SetReadDeadline(Now() + kPrompt));

    // Write on a connected UDP socket returns only an error.
    ASSERT_FALSE(cli->Write(Bytes("ping")));
    uint8_t buf[64];
    auto [n, from, rerr] = srv->ReadFrom(buf);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(std::string(buf, buf + n), "ping");
    EXPECT_EQ(from, cli->LocalAddrPort()) << listenAddr;  // plain IPv4 even on the dual-stack socket
    EXPECT_TRUE(from.addr.Is4());

    ASSERT_FALSE(srv->WriteTo(Bytes("pong"), from));
    auto [m, cerr] = cli->Read(buf);
    ASSERT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(std::string(buf, buf + m), "pong");

    // A datagram larger than the buffer is cut to it.
    ASSERT_FALSE(cli->Write(Bytes("0123456789")));
    // A 4-byte buffer receives "0123" of the 10-byte datagram; ReadFrom reports 4.
    auto [t, tfrom, terr] = srv->ReadFrom(std::span<uint8_t>(buf, 4));
    ASSERT_FALSE(terr) << terr.Text();
    EXPECT_EQ(std::string(buf, buf + t), "0123");

    // Read deadline.
    ASSERT_FALSE(srv->SetReadDeadline(Now() + 100ms));
    // No datagram is sent this time, so ReadFrom waits out the 100ms and times out.
    auto [z, zfrom, zerr] = srv->ReadFrom(buf);
    EXPECT_TRUE(zerr.Timeout()) << zerr.Text();

    // Close wakes a blocked reader.
    ASSERT_FALSE(srv->SetReadDeadline(kNoDeadline));
    // Captures the raw pointer; srv owns the socket until the iteration ends, after the future has
    // been read.
    auto r = std::async(std::launch::async, [&, s = srv.get()] { return s->ReadFrom(buf); });
    EXPECT_FALSE(ReturnsWithin(r, 100ms));
    EXPECT_FALSE(srv->Close());
    ASSERT_TRUE(ReturnsWithin(r));
    EXPECT_TRUE(std::get<2>(r.get()).Is(ErrClosed()));
    EXPECT_TRUE(srv->WriteTo(Bytes("x"), from).Is(ErrClosed()));
  }
}

TEST(Net, ManyConnectionsEchoConcurrently) {
  // 32 clients each send 256 KiB of seeded random bytes through an echo server and expect the same
  // bytes back, then the end of stream.
  constexpr int kConns = 32;
  constexpr size_t kBytes = 256 * 1024;
  auto [ln, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  std::string addr = "127.0.0.1:" + std::to_string(ln->Port());

  // Echo server: one thread per connection, copying back until the client's end.
  std::vector<std::thread> servers;
  // servers is touched only by this thread until it is joined below.
  std::thread acceptor([&] {
    for (int i = 0; i < kConns; ++i) {
      auto [c, aerr] = ln->Accept();
      if (aerr) return;
      // Each thread holds its own shared_ptr, so the connection outlives the loop's variable.
      servers.emplace_back([c] {
        c->SetDeadline(Now() + 60s);
        // Copy reads from and writes to the same connection, echoing until the client's
        // CloseWrite; the server's CloseWrite then passes the end back.
        Copy(*c, *c);
        c->CloseWrite();
      });
    }
  });

  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] {
      auto [c, derr] = DialTCP(Context::Background(), addr);
      if (derr) return;
      c->SetDeadline(Now() + 60s);
      std::vector<uint8_t> out(kBytes), in(kBytes);
      // Seeding with i gives each client different but repeatable data.
      std::mt19937 rng(i);
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      // Writing on its own thread while this one reads keeps both directions moving. Writing
      // everything first could stall once the echo's buffers fill, because the echo would block
      // writing back to a client that is not reading.
      std::thread writer([&] {
        // Uneven pieces, so partial writes and reads interleave.
        size_t off = 0;
        // Sizes follow piece*3 mod 65521 + 1: 1000, 3001, 9004, 27013, 15519, ...
        for (size_t piece = 1000; off < out.size(); piece = piece * 3 % 65521 + 1) {
          // The last piece is cut to the bytes left.
          size_t len = std::min(piece, out.size() - off);
          if (c->Write(std::span<const uint8_t>(out.data() + off, len)).second) break;
          off += len;
        }
        // Runs even after a failed write, so the echo's Copy reaches its end.
        c->CloseWrite();
      });
      Error rerr = ReadFull(*c, in);
      uint8_t extra;
      // One more read must report ErrEOF, showing the echo sent nothing beyond the data.
      bool ended = c->Read({&extra, 1}).second.Is(ErrEOF());
      writer.join();
      if (!rerr && ended && in == out) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  ln->Close();  // frees the acceptor should a dial have failed
  acceptor.join();
  // Server threads are joined only after the acceptor, since the acceptor is what adds them to
  // servers.
  for (auto& t : servers) t.join();
  EXPECT_EQ(ok.load(), kConns);
}

}  // namespace
}  // namespace brivola::base
