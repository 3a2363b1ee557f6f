// Throughput of one large transfer through the phone simulator on loopback:
// the PC's side opens a T stream through a real Link to the real brivola-phone
// program, which relays to a local TCP echo server; the bytes come back the
// same way. Beside it, the same transfer over a direct loopback connection to
// the same echo server: the limit of this machine.
//
//   phone_bench [megabytes]     (default 100)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "link/link.h"
#include "mux/stream.h"
#include "tools/phone/echo.h"
#include "tools/phone/process.h"

using namespace std::chrono_literals;
using namespace brivola;

namespace {

struct Result {
  double seconds = 0;
  bool ok = false;
  std::string err;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> d(n);
  uint32_t x = 2463534242u;
  for (auto& c : d) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return d;
}

// Sends data on c while reading the echo; checks every byte that comes back.
Result transfer(base::Conn& c, const std::vector<uint8_t>& data) {
  Result r;
  auto start = std::chrono::steady_clock::now();
  base::Error werr;
  base::Thread writer([&] {
    werr = c.Write(data).second;
    if (!werr) werr = c.CloseWrite();
  });
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  bool same = true;
  c.SetReadDeadline(base::Now() + 600s);
  while (true) {
    auto [n, err] = c.Read(buf);
    if (n > 0) {
      if (got + n > data.size() || std::memcmp(buf.data(), data.data() + got, n) != 0) same = false;
      got += n;
    }
    if (err) {
      if (!err.Is(base::ErrEOF())) r.err = err.Text();
      break;
    }
  }
  writer.Join();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (werr) r.err = werr.Text();
  if (r.err.empty() && (!same || got != data.size())) r.err = "echoed bytes differ";
  r.ok = r.err.empty();
  return r;
}

void row(const char* path, size_t bytes, const Result& r) {
  double mb = double(bytes) / 1e6;
  if (!r.ok) {
    std::printf("%-40s %8.1f  failed: %s\n", path, mb, r.err.c_str());
    return;
  }
  std::printf("%-40s %8.1f %9.3f %9.1f\n", path, mb, r.seconds, mb / r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  if (megabytes == 0) megabytes = 100;
  auto data = pattern(megabytes * 1000 * 1000);

  phone::TCPEcho echo;
  if (echo.Err()) {
    std::fprintf(stderr, "echo server: %s\n", echo.Err().Text().c_str());
    return 1;
  }

  // Direct loopback.
  Result direct;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto [c, err] = base::DialTCP(ctx, "127.0.0.1:" + std::to_string(echo.Port()));
    cancel();
    if (err) {
      direct.err = err.Text();
    } else {
      direct = transfer(*c, data);
      c->Close();
    }
  }

  // Through the phone simulator.
  Result viaPhone;
  std::mutex mu;
  std::condition_variable cv;
  link::Options lo;
  lo.OnChange = [&] {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  };
  std::shared_ptr<link::Link> lk;
  base::Error lerr;
  std::tie(lk, lerr) = link::Listen(std::move(lo));
  if (lerr) {
    std::fprintf(stderr, "link: %s\n", lerr.Text().c_str());
    return 1;
  }
  phone::PhoneProcess proc;
  std::string out = "/tmp/phone_bench_phone.log";
  if (!proc.Start(BRIVOLA_PHONE_EXE, {lk->Pairing({"127.0.0.1"}).Encode()}, out)) {
    std::fprintf(stderr, "could not start %s\n", BRIVOLA_PHONE_EXE);
    return 1;
  }
  bool up;
  {
    std::unique_lock<std::mutex> l(mu);
    up = cv.wait_for(l, 15s, [&] { return lk->Sessions().first != nullptr; });
  }
  if (!up) {
    viaPhone.err = "the phone did not dial in: " + proc.Output();
  } else {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto [s, err] = lk->Sessions().first->Dial(ctx, mux::IPEndpoint(base::IPAddr::V4(127, 0, 0, 1), echo.Port()));
    cancel();
    if (err) {
      viaPhone.err = err.Text();
    } else {
      viaPhone = transfer(*s, data);
      s->Close();
    }
  }
  proc.Stop();
  lk->Close();

  std::printf("one transfer of %zu MB sent and echoed back at the same time; MB/s = MB / seconds (1 MB = 10^6 bytes)\n",
              megabytes);
  std::printf("%-40s %8s %9s %9s\n", "path", "MB", "seconds", "MB/s");
  row("direct loopback TCP (the limit)", data.size(), direct);
  row("PC -> brivola-phone -> echo -> back", data.size(), viaPhone);
  return direct.ok && viaPhone.ok ? 0 : 1;
}
