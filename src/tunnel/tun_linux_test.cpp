#include "tunnel/tun_linux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/net.h"
#include "base/sync.h"
#include "tunnel/netns_linux_test.h"

namespace brivola::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(TunDevice, ReadsWhatTheKernelRoutesInAndCloseWakesARead) {
  std::string why;
  auto ns = testing::Netns::Enter(why);
  if (!ns) GTEST_SKIP() << why;
  auto opened = TunDevice::Open("brvtun0");
  ASSERT_FALSE(opened.second) << opened.second.Text();
  auto& tun = opened.first;
  ASSERT_TRUE(ns->Run("ip addr add 10.255.0.1/30 dev brvtun0"));
  ASSERT_TRUE(ns->Run("ip link set brvtun0 up"));
  ASSERT_TRUE(ns->Run("ip route add 198.51.100.0/24 dev brvtun0"));

  // A datagram the kernel routes into the device arrives as one IPv4 packet.
  auto [u, uerr] = base::DialUDP(base::Context::Background(), "198.51.100.7:4000");
  ASSERT_FALSE(uerr) << uerr.Text();
  const std::string payload = "through the tunnel";
  std::vector<uint8_t> buf(65535);
  bool seen = false;
  for (int i = 0; i < 50 && !seen; i++) {
    ASSERT_FALSE(u->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
    auto [n, rerr] = tun->ReadPacket(buf);
    ASSERT_FALSE(rerr) << rerr.Text();
    // Skip anything else the kernel sends (router solicitations and the like).
    if (n == 28 + payload.size() && buf[0] >> 4 == 4 && buf[9] == 17) {
      EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + n), payload);
      EXPECT_EQ((std::vector<uint8_t>{buf[16], buf[17], buf[18], buf[19]}), (std::vector<uint8_t>{198, 51, 100, 7}));
      seen = true;
    }
  }
  EXPECT_TRUE(seen);

  // A packet written to the device reaches the kernel: echo the datagram
  // back with addresses and ports swapped.
  auto [l, lerr] = base::ListenUDP("10.255.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Text();
  uint16_t port = l->LocalAddrPort().port;
  std::vector<uint8_t> pkt = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 198, 51, 100, 7, 10, 255, 0, 1,
                              0x0f, 0xa0, uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 0};
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt[3] = uint8_t(pkt.size());
  pkt[25] = uint8_t(pkt.size() - 20);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += pkt[i] << 8 | pkt[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  pkt[10] = uint8_t(~sum >> 8);
  pkt[11] = uint8_t(~sum);  // UDP checksum 0: none
  ASSERT_FALSE(tun->WritePacket(pkt));
  l->SetReadDeadline(base::Now() + 5s);
  auto [n, from, rerr] = l->ReadFrom(buf);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), payload);
  EXPECT_EQ(from.String(), "198.51.100.7:4000");

  // Close wakes a read that is blocked with nothing to read.
  base::Signal returned;
  base::Error readErr;
  base::Thread reader([&] {
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto [m, e] = tun->ReadPacket(b);
      if (e) {
        readErr = e;
        break;
      }
    }
    returned.Set();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.IsSet());
  EXPECT_FALSE(tun->Close());
  EXPECT_TRUE(returned.WaitFor(5s));
  reader.Join();
  EXPECT_TRUE(readErr.Is(base::ErrClosed()));
  EXPECT_TRUE(tun->WritePacket(pkt));
  EXPECT_FALSE(tun->Close());  // a second Close does nothing
}

}  // namespace
}  // namespace brivola::tunnel
