#include "main/entry.h"

#include <memory>

#include "app/app.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace brivola::main {

void DeclareOptions(base::FlagSet& fs, Options& opts) {
  fs.StringVar(&opts.socks, "socks", "",
               "also serve a SOCKS5 proxy on this address (development), e.g. 127.0.0.1:1082");
  fs.BoolVar(&opts.noTunnel, "no-tunnel", false, "do not create the system-wide tunnel");
  fs.BoolVar(&opts.noWindow, "no-window", false, "do not open a window; print the UI address instead");
  fs.BoolVar(&opts.connect, "connect", false, "start listening for the iPhone immediately");
  fs.DurationVar(&opts.quitAfter, "quit-after", base::Duration::zero(), "quit by itself after this long (testing)");
  fs.BoolVar(&opts.version, "version", false, "print the version and exit");
}

int Run(const std::vector<std::string>& args) {
  // Standard output and error are written with plain writes of the bytes, so
  // that a line ends in a single line feed on every system.
  Options opts;
  base::FlagSet fs(kProgramName);
  DeclareOptions(fs, opts);
  std::string usage;
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  if (auto status = fs.ParseOrUsage(rest, usage)) {
    (void)platform::WriteFD(2, usage);
    return *status;
  }

  if (opts.version) {
    // Nothing else: no lock, no log.
    (void)platform::WriteFD(1, std::string(kVersion) + "\n");
    return 0;
  }

  base::Logf logf = platform::newLogger();
  logf("Brivola Connect %s starting (%s/%s, elevated=%s)", kVersion, platform::BuildOS(), platform::BuildArch(),
       platform::IsElevated() ? "true" : "false");
  logf("system: %s", platform::SystemInfo().c_str());

  app::Config cfg;
  cfg.Version = kVersion;
  cfg.ConfigDir = platform::ConfigDir();
  cfg.SocksAddr = opts.socks;
  cfg.NoTunnel = opts.noTunnel;
  cfg.Logf = logf;
  auto controller = app::New(cfg);

  // Every way of quitting sets this one signal; setting it again does nothing.
  // Shared, because the interrupt watcher may still call quit while the
  // process ends.
  auto quitSignal = std::make_shared<base::Signal>();
  auto quit = [quitSignal] { quitSignal->Set(); };

  platform::WatchInterrupt(quit);
  base::Timer quitTimer;
  if (opts.quitAfter > base::Duration::zero()) quitTimer = base::Timer(opts.quitAfter, quit);

  if (opts.connect) {
    // The controller keeps the error for the page.
    if (base::Error err = controller->Connect()) logf("connect: %s", err.Text().c_str());
  }

  // The control API prints "UI: <url>" here once it serves the page, and the
  // window host shows the page unless -no-window is given; until then the
  // program waits for the quit signal either way.
  quitSignal->Wait();

  controller->Disconnect();
  logf("exit");
  return 0;
}

}  // namespace brivola::main
