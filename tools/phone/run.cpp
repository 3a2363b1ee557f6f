/*
 * Runs the brivola-phone program from its argument list. It parses the flags, turns the refuse and
 * map lists and the pairing argument into Options, starts a Phone and then polls the caller's stop
 * flag before closing it. Help exits 0; any flag, list, pairing or missing-address error prints
 * the error, the synopsis and the flag usage to standard error and exits 2. A timestamped logger
 * on standard error serves as the Logf for both channel and stream lines.
 */
#include "tools/phone/run.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/flags.h"
#include "tools/phone/phone.h"

namespace brivola::phone {
namespace {

// Printed ahead of the flag usage both for -h and after any argument error.
constexpr char kSynopsis[] =
    "usage: brivola-phone [options] <pairing text | file holding it>\n"
    "\n"
    "Plays the phone app's side of the link: dials the PC's T and U ports from the\n"
    "pairing text (\"brivola-hotspot:1;t=...;u=...;k=...;a=...\"), presents the token,\n"
    "relays the PC's streams to real TCP connections and UDP sockets, answers the\n"
    "probe destination 198.18.0.1:49002 itself, and dials again when a channel drops.\n"
    "Stop it with an interrupt.\n"
    "\n";

// One line per call on standard error, stamped with the local time to the microsecond.
base::Logf stderrLog() {
  // One static mutex is shared by every logger this returns, so lines from concurrent channel and
  // stream threads never interleave.
  static std::mutex mu;
  return base::Logf([](const std::string& line) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The sub-second part only: an epoch count of 1,234,567 µs gives 234567, printed as ".234567".
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::lock_guard<std::mutex> l(mu);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&secs));
    std::fprintf(stderr, "%s.%06lld %s\n", stamp, us, line.c_str());
    std::fflush(stderr);
  });
}

}  // namespace

int Run(const std::vector<std::string>& args, const std::atomic<bool>& stop) {
  base::FlagSet fs("brivola-phone");
  std::string refuse, mapList;
  bool noProbe = false, cellDown = false, verbose = false;
  fs.StringVar(&refuse, "refuse", "",
               "answer these destinations with a SYN_ACK status instead of dialling them:\n"
               "dest=status[,dest=status...]; dest is host:port or a host alone;\n"
               "status 3 refused, 2 unreachable, 1 general failure");
  fs.StringVar(&mapList, "map", "",
               "dial these destinations at another address: from=to[,from=to...];\n"
               "from is address:port or a host alone, to is address or address:port");
  fs.BoolVar(&noProbe, "no-probe", false, "leave probe streams unanswered");
  fs.BoolVar(&cellDown, "cell-down", false, "report cellular data as down in probe answers (cell=down)");
  fs.BoolVar(&verbose, "v", false, "verbose: log every stream");

  base::Error err = fs.Parse(args);
  // -h is reported as ErrHelp rather than as a failure, so usage goes to standard output with
  // status 0.
  if (err.Is(base::ErrHelp())) {
    std::fputs(kSynopsis, stdout);
    std::fputs(fs.Usage().c_str(), stdout);
    return 0;
  }
  if (!err && fs.Args().size() != 1) err = base::NewError("brivola-phone: want exactly one pairing text or file");
  Options opts;
  // Each step runs only while err is still clear, so the first failure is the one reported.
  if (!err) std::tie(opts.Refuse, err) = ParseRefuse(refuse);
  if (!err) std::tie(opts.Map, err) = ParseMap(mapList);
  if (!err) std::tie(opts.Pairing, err) = ReadPairing(fs.Args()[0]);
  // A pairing can parse and still offer no address, which would leave the phone nothing to dial.
  if (!err && opts.Pairing.Addresses.empty()) err = base::NewError("brivola-phone: the pairing text offers no address");
  if (err) {
    std::fprintf(stderr, "%s\n\n%s%s", err.Text().c_str(), kSynopsis, fs.Usage().c_str());
    return 2;
  }
  opts.NoProbe = noProbe;
  opts.CellDown = cellDown;
  opts.Verbose = verbose;
  opts.Logf = stderrLog();

  opts.Logf("phone: pairing with ports %u and %u at %zu address(es)", unsigned(opts.Pairing.TCPPort),
            unsigned(opts.Pairing.UDPPort), opts.Pairing.Addresses.size());
  auto phone = Phone::Start(std::move(opts));
  while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  phone->Close();
  return 0;
}

}  // namespace brivola::phone
