#include "link/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "mux/endpoint.h"
#include "mux/frame.h"

namespace brivola::link {
namespace {

using namespace std::chrono_literals;

// Collects log lines and counts OnChange calls.
class Recorder {
 public:
  base::Logf Logf() {
    return base::Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  std::function<void()> OnChange() {
    return [this] {
      std::lock_guard<std::mutex> l(mu_);
      changes_++;
      cv_.notify_all();
    };
  }
  bool WaitChanges(int n, base::Duration d = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return changes_ >= n; });
  }
  bool WaitLine(const std::string& want, base::Duration d = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return countLocked(want) > 0; });
  }
  int Changes() {
    std::lock_guard<std::mutex> l(mu_);
    return changes_;
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    return countLocked(prefix);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  int countLocked(const std::string& prefix) const {
    int n = 0;
    for (const auto& s : lines_) n += s.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int changes_ = 0;
};

std::shared_ptr<Link> listenWith(Recorder& rec, std::vector<uint8_t> token = {}) {
  Options o;
  o.Token = std::move(token);
  o.OnChange = rec.OnChange();
  o.Logf = rec.Logf();
  o.Mux.Logf = rec.Logf();  // as the controller does
  auto [l, err] = Listen(std::move(o));
  EXPECT_FALSE(err) << err.Text();
  return l;
}

std::shared_ptr<base::TCPConn> dial(const std::string& host, uint16_t port) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto [c, err] = base::DialTCP(ctx, base::JoinHostPort(host, std::to_string(port)));
  cancel();
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// Dials and presents the link's token, as the phone does.
std::shared_ptr<base::TCPConn> dialIn(Link& l, mux::Kind kind, const std::string& host = "127.0.0.1") {
  auto [t, u] = l.Ports();
  auto c = dial(host, kind == mux::Kind::T ? t : u);
  if (!c) return nullptr;
  auto [n, err] = c->Write(l.Token());
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// The error with which the peer ended the connection, or ErrTimeout when it
// is still open after d.
base::Error readEnd(base::Conn& c, base::Duration d) {
  c.SetReadDeadline(base::Now() + d);
  uint8_t b[64];
  while (true) {
    auto [n, err] = c.Read(b);
    if (err) return err;
  }
}

TEST(Listen, TokenUsedOnlyWhenSixteenBytes) {
  Recorder rec;
  std::vector<uint8_t> sixteen(16, 0x5a);
  auto keep = listenWith(rec, sixteen);
  EXPECT_TRUE(std::equal(sixteen.begin(), sixteen.end(), keep->Token().begin()));
  keep->Close();

  for (size_t n : {0, 15, 17}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> given(n, 0x5a);
    auto a = listenWith(rec, given);
    auto b = listenWith(rec, given);
    // A fresh random token each time, unrelated to what was given.
    EXPECT_NE(a->Token(), b->Token());
    EXPECT_NE(a->Token(), keep->Token());
    EXPECT_EQ(a->Pairing({"10.0.0.1"}).Token, a->Token());
    a->Close();
    b->Close();
  }
}

TEST(Listen, PreferredPortsAndFallback) {
  // Something else holds this port: the T listener silently takes another.
  auto [other, err] = base::ListenTCP(":0");
  ASSERT_FALSE(err) << err.Text();
  uint16_t taken = other->Port();

  // A port that was free a moment ago is taken as asked.
  auto [probe, err2] = base::ListenTCP(":0");
  ASSERT_FALSE(err2) << err2.Text();
  uint16_t freePort = probe->Port();
  probe->Close();
  probe.reset();

  Recorder rec;
  Options o;
  o.TCPPort = taken;
  o.UDPPort = freePort;
  o.Logf = rec.Logf();
  auto [l, lerr] = Listen(std::move(o));
  ASSERT_FALSE(lerr) << lerr.Text();
  auto [t, u] = l->Ports();
  EXPECT_NE(t, 0);
  EXPECT_NE(t, taken);
  EXPECT_EQ(u, freePort);
  auto p = l->Pairing({"192.168.1.20"});
  EXPECT_EQ(p.TCPPort, t);
  EXPECT_EQ(p.UDPPort, u);
  EXPECT_EQ(p.Addresses, std::vector<std::string>{"192.168.1.20"});
  l->Close();
  EXPECT_TRUE(rec.Lines().empty());

  auto [any, aerr] = Listen(Options{});
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_NE(any->Ports().first, 0);
  EXPECT_NE(any->Ports().second, 0);
  EXPECT_NE(any->Ports().first, any->Ports().second);
  any->Close();
  other->Close();
}

TEST(Handshake, TokenAndSynInOneSegmentBothArrive) {
  Recorder rec;
  auto l = listenWith(rec);
  auto c = dial("127.0.0.1", l->Ports().first);
  ASSERT_TRUE(c);
  // Token and a SYN for stream 7 in a single write: the session must see the SYN.
  auto [ep, eerr] = mux::encode(mux::IPEndpoint(*base::IPAddr::Parse("203.0.113.5"), 443));
  ASSERT_FALSE(eerr);
  std::vector<uint8_t> seg(l->Token().begin(), l->Token().end());
  ep.insert(ep.end(), {0, 0x10, 0, 0});
  mux::appendFrame(seg, mux::frameType::SYN, 7, ep);
  ASSERT_FALSE(c->Write(seg).second);

  // The link refuses inbound streams: the answer is an RST for id 7.
  c->SetReadDeadline(base::Now() + 5s);
  std::array<uint8_t, 8> rst{};
  ASSERT_FALSE(base::ReadFull(*c, rst));
  EXPECT_EQ(rst, (std::array<uint8_t, 8>{1, 6, 0, 0, 0, 7, 0, 0}));
  EXPECT_TRUE(rec.WaitLine("unexpected inbound SYN stream=7"));
  EXPECT_TRUE(rec.WaitLine("T-channel up: phone at 127.0.0.1:"));
  l->Close();
}

TEST(Handshake, WrongOrMissingTokenIsDropped) {
  Recorder rec;
  auto l = listenWith(rec);
  auto [t, u] = l->Ports();

  // Sixteen wrong bytes: dropped at once.
  auto bad = dial("127.0.0.1", u);
  auto wrong = l->Token();
  wrong[15] ^= 1;
  ASSERT_FALSE(bad->Write(wrong).second);
  base::Error end = readEnd(*bad, 3s);
  EXPECT_FALSE(end.Timeout()) << end.Text();
  std::string want = "dropped a dial-in from " + bad->LocalAddr().text + " that did not carry the pairing token";
  EXPECT_TRUE(rec.WaitLine(want, 1s)) << want;

  // Fifteen right bytes and then silence: closed when the 5 s run out.
  auto slow = dial("127.0.0.1", t);
  ASSERT_FALSE(slow->Write(std::span(l->Token()).first(15)).second);
  auto start = base::Now();
  end = readEnd(*slow, 4s);
  EXPECT_TRUE(end.Timeout()) << "closed before the handshake time ran out: " << end.Text();
  end = readEnd(*slow, 3s);
  EXPECT_FALSE(end.Timeout()) << "still open after " << (base::Now() - start) / 1ms << " ms";
  want = "dropped a dial-in from " + slow->LocalAddr().text + " that did not carry the pairing token";
  EXPECT_TRUE(rec.WaitLine(want, 1s)) << want;

  auto [st, su] = l->Sessions();
  EXPECT_FALSE(st);
  EXPECT_FALSE(su);
  EXPECT_EQ(rec.Changes(), 0);
  l->Close();
}

TEST(Handshake, SixteenSlotsSharedByBothListeners) {
  Recorder rec;
  auto l = listenWith(rec);
  auto [t, u] = l->Ports();
  std::vector<std::shared_ptr<base::TCPConn>> silent;
  for (int i = 0; i < 8; i++) silent.push_back(dial("127.0.0.1", u));
  std::this_thread::sleep_for(300ms);  // let the U listener take its eight
  for (int i = 0; i < 8; i++) silent.push_back(dial("127.0.0.1", t));
  std::this_thread::sleep_for(300ms);

  // The seventeenth is closed at once, without a log line, token or not.
  auto extra = dialIn(*l, mux::Kind::T);
  base::Error end = readEnd(*extra, 2s);
  EXPECT_FALSE(end.Timeout()) << "the 17th handshake was not refused";
  for (auto& c : silent) EXPECT_TRUE(readEnd(*c, 1ms).Timeout()) << "a waiting handshake was dropped early";
  EXPECT_EQ(rec.Count("dropped a dial-in"), 0);

  // Slots come back as the handshakes end.
  for (auto& c : silent) c->Close();
  for (int i = 0; i < 50 && rec.Count("dropped a dial-in") < 16; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.Count("dropped a dial-in"), 16);
  auto ok = dialIn(*l, mux::Kind::T);
  EXPECT_TRUE(rec.WaitChanges(1));
  EXPECT_TRUE(l->Sessions().first);
  l->Close();
}

TEST(Adopt, SecondDialInReplacesFirstWithoutDownLine) {
  Recorder rec;
  auto l = listenWith(rec);
  auto first = dialIn(*l, mux::Kind::T);
  ASSERT_TRUE(rec.WaitChanges(1));
  auto s1 = l->Sessions().first;
  ASSERT_TRUE(s1);

  auto second = dialIn(*l, mux::Kind::T);
  ASSERT_TRUE(rec.WaitChanges(2));
  auto [s2, su] = l->Sessions();
  ASSERT_TRUE(s2);
  EXPECT_NE(s2, s1);
  EXPECT_FALSE(su);
  EXPECT_EQ(s2->RemoteAddr().text, second->LocalAddr().text);
  EXPECT_TRUE(s1->Err().Is(mux::ErrChannelClosed()));
  // The old transport is closed by the link.
  EXPECT_FALSE(readEnd(*first, 3s).Timeout());

  std::this_thread::sleep_for(200ms);  // room for a wrong "down" line or call
  EXPECT_EQ(rec.Count("T-channel up: phone at 127.0.0.1:"), 2);
  EXPECT_EQ(rec.Count("T-channel up: phone at " + first->LocalAddr().text), 1);
  EXPECT_EQ(rec.Count("T-channel down"), 0);
  EXPECT_EQ(rec.Changes(), 2);
  l->Close();
}

TEST(Adopt, PhoneClosingUChannelIsReported) {
  Recorder rec;
  auto l = listenWith(rec);
  auto tc = dialIn(*l, mux::Kind::T);
  ASSERT_TRUE(rec.WaitChanges(1));
  // Over IPv6 too: the listeners are dual-stack.
  auto uc = dialIn(*l, mux::Kind::U, "::1");
  ASSERT_TRUE(rec.WaitChanges(2));
  EXPECT_EQ(rec.Count("U-channel up: phone at [::1]:"), 1);
  auto [st, su] = l->Sessions();
  ASSERT_TRUE(st);
  ASSERT_TRUE(su);

  uc->Close();
  ASSERT_TRUE(rec.WaitLine("U-channel down: mux: channel closed"));
  ASSERT_TRUE(rec.WaitChanges(3));
  auto [st2, su2] = l->Sessions();
  EXPECT_EQ(st2, st);
  EXPECT_FALSE(su2);
  EXPECT_EQ(rec.Count("T-channel down"), 0);
  l->Close();
}

TEST(Close, TwiceAndLateHandshake) {
  Recorder rec;
  auto l = listenWith(rec);
  auto [t, u] = l->Ports();
  auto up = dialIn(*l, mux::Kind::T);
  ASSERT_TRUE(rec.WaitChanges(1));
  auto sess = l->Sessions().first;

  // A handshake under way when the link closes.
  auto late = dial("127.0.0.1", u);
  ASSERT_FALSE(late->Write(std::span(l->Token()).first(10)).second);
  std::this_thread::sleep_for(100ms);

  l->Close();
  l->Close();
  EXPECT_TRUE(sess->Err().Is(mux::ErrChannelClosed()));
  EXPECT_FALSE(readEnd(*up, 3s).Timeout());
  auto [st, su] = l->Sessions();
  EXPECT_FALSE(st);
  EXPECT_FALSE(su);

  // The rest of the token arrives: the new session ends at once, no slot.
  ASSERT_FALSE(late->Write(std::span(l->Token()).subspan(10)).second);
  EXPECT_FALSE(readEnd(*late, 3s).Timeout());
  EXPECT_FALSE(l->Sessions().second);

  // Nobody listens any more.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  EXPECT_TRUE(base::DialTCP(ctx, "127.0.0.1:" + std::to_string(t)).second);
  cancel();

  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.Changes(), 1);
  EXPECT_EQ(rec.Count("T-channel down"), 0);
  EXPECT_EQ(rec.Count("U-channel"), 0);
}

}  // namespace
}  // namespace brivola::link
