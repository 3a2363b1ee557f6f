// The real brivola-phone program against a real Link on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "link/link.h"
#include "mux/stream.h"
#include "tools/phone/echo.h"
#include "tools/phone/process.h"

namespace brivola::phone {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(PhoneProgram, HelpPrintsUsage) {
  PhoneProcess p;
  std::string out = ::testing::TempDir() + "phone_help.txt";
  ASSERT_TRUE(p.Start(BRIVOLA_PHONE_EXE, {"-h"}, out));
  EXPECT_EQ(p.wait(10s), 0);
  std::string text = p.Output();
  EXPECT_NE(text.find("usage: brivola-phone [options] <pairing text | file holding it>"), std::string::npos) << text;
  for (const char* opt : {"-refuse", "-map", "-no-probe", "-cell-down", "-v"}) {
    EXPECT_NE(text.find(std::string("\n  ") + opt), std::string::npos) << opt << " missing from\n" << text;
  }
}

// One child phone process serves TCP relaying, UDP relaying and the probe in turn, all on the same
// pair of sessions.
TEST(PhoneProgram, PairsRelaysAndAnswersProbes) {
  TCPEcho echo;
  ASSERT_FALSE(echo.Err()) << echo.Err().Text();
  UDPEcho uecho;
  ASSERT_FALSE(uecho.Err()) << uecho.Err().Text();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  link::Options lo;
  lo.OnChange = [&] {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  };
  lo.Logf = base::Logf([&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(line);
  });
  std::shared_ptr<link::Link> lk;
  base::Error err;
  std::tie(lk, err) = link::Listen(std::move(lo));
  ASSERT_FALSE(err) << err.Text();

  PhoneProcess phone;
  std::string out = ::testing::TempDir() + "phone_e2e.txt";
  ASSERT_TRUE(phone.Start(BRIVOLA_PHONE_EXE, {"-v", lk->Pairing({"127.0.0.1"}).Encode()}, out));

  {
    std::unique_lock<std::mutex> l(mu);
    // OnChange only wakes the waiter; the predicate re-reads the link's sessions after each wake
    // and is true once both T and U exist.
    bool up = cv.wait_for(l, 15s, [&] {
      auto [t, u] = lk->Sessions();
      return t && u;
    });
    ASSERT_TRUE(up) << "channels did not come up; the phone said:\n" << phone.Output();
  }
  auto [t, u] = lk->Sessions();

  // 10 MB each way through the phone to a TCP echo server, byte for byte.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    std::shared_ptr<mux::Stream> s;
    base::Error derr;
    std::tie(s, derr) = t->Dial(ctx, mux::IPEndpoint(base::IPAddr::V4(127, 0, 0, 1), echo.Port()));
    cancel();
    ASSERT_FALSE(derr) << derr.Text();
    // 10 << 20 is 10,485,760 bytes, filled by a xorshift generator from a fixed seed so the run
    // repeats exactly while no short period could hide a shifted or dropped chunk.
    std::string data(10 << 20, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : data) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    // Writing runs on its own thread because the echo sends bytes back while we write; writing all
    // 10 MB before reading would stall once neither side has credit left.
    base::Thread writer([&] {
      auto [n, werr] = s->Write(bytes(data));
      EXPECT_FALSE(werr) << werr.Text();
      EXPECT_FALSE(s->CloseWrite());
    });
    std::string got;
    got.reserve(data.size());
    std::vector<uint8_t> buf(64 * 1024);
    s->SetReadDeadline(base::Now() + 60s);
    base::Error rerr;
    while (!rerr) {
      auto [n, e] = s->Read(buf);
      got.append(reinterpret_cast<char*>(buf.data()), n);
      rerr = e;
    }
    writer.Join();
    // CloseWrite's FIN travels through the phone to the echo server, whose own FIN comes back, so
    // the loop should end on EOF and not on the 60 s deadline.
    EXPECT_TRUE(rerr.Is(base::ErrEOF())) << rerr.Text();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the echoed bytes differ";
    s->Close();
  }

  // Datagrams through the U channel to a UDP echo server.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto [s, derr] = u->Dial(ctx, mux::IPEndpoint(base::IPAddr::V4(127, 0, 0, 1), uecho.Port()));
    cancel();
    ASSERT_FALSE(derr) << derr.Text();
    s->SetReadDeadline(base::Now() + 10s);
    for (int i = 0; i < 20; i++) {
      // Sizes grow by 97 per round, each with a "#i" tag. For i = 2 that is 194 'c' bytes plus
      // "#2", 196 in all; i = 0 sends just "#0".
      std::string d(static_cast<size_t>(i) * 97, static_cast<char>('a' + i));
      d += "#" + std::to_string(i);
      ASSERT_FALSE(s->WritePacket(bytes(d)));
      auto [p, rerr] = s->ReadPacket();
      ASSERT_FALSE(rerr) << rerr.Text();
      EXPECT_EQ(std::string(p.begin(), p.end()), d);
    }
    s->Close();
  }

  // The phone answers the probe destination itself.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 4s);
    auto [text, perr] = t->Probe(ctx);
    cancel();
    ASSERT_FALSE(perr) << perr.Text();
    // The probe text must start with "BV-PROBE " and, without -cell-down, carry the cell=up token;
    // padding with spaces lets the token match at either end.
    EXPECT_TRUE(text.starts_with("BV-PROBE ")) << text;
    EXPECT_NE((" " + text + " ").find(" cell=up "), std::string::npos) << text;
  }

  // Stop sends SIGTERM, and the phone must exit on its own with status 0 rather than be killed.
  EXPECT_EQ(phone.Stop(), 0) << phone.Output();
  lk->Close();
  std::string said = phone.Output();
  EXPECT_NE(said.find("T-channel up: connected to 127.0.0.1:"), std::string::npos) << said;
  EXPECT_NE(said.find("U-channel up: connected to 127.0.0.1:"), std::string::npos) << said;
}

}  // namespace
}  // namespace brivola::phone
