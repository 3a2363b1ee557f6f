/*
 * Checks the command-line declarations. The usage listing must show every option in declaration
 * order with its help text, and ParseOrUsage must fill Options correctly from a table of argument
 * lists.
 */
#include "main/entry.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brivola::main {
namespace {

using namespace std::chrono_literals;

TEST(OptionsTest, UsageListsTheOptionsInOrder) {
  Options opts;
  base::FlagSet fs(kProgramName);
  DeclareOptions(fs, opts);
  // The expected text fixes both the order and the value hints: string and duration options name
  // their type, while booleans show none.
  EXPECT_EQ(fs.Usage(),
            "Usage of brivola-connect:\n"
            "  -socks string\n"
            "    \talso serve a SOCKS5 proxy on this address (development), e.g. 127.0.0.1:1082\n"
            "  -no-tunnel\n"
            "    \tdo not create the system-wide tunnel\n"
            "  -no-window\n"
            "    \tdo not open a window; print the UI address instead\n"
            "  -connect\n"
            "    \tstart listening for the iPhone immediately\n"
            "  -quit-after duration\n"
            "    \tquit by itself after this long (testing)\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

TEST(OptionsTest, ParsesTheProgramsOptions) {
  // Each case pairs arguments, without the program name, with the expected Options, whose fields
  // are in declaration order. Double dashes, "=value" forms and a negative duration are accepted.
  // In the last case parsing stops at "ignored", so the -version after it stays false.
  struct Case {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{}, {}},
      {{"-socks", "127.0.0.1:1082", "-no-tunnel", "-connect"}, {"127.0.0.1:1082", true, false, true, {}, false}},
      {{"--socks=[::1]:1082", "--no-window=true", "-connect=false"}, {"[::1]:1082", false, true, false, {}, false}},
      {{"-quit-after", "2s", "-no-window"}, {"", false, true, false, 2s, false}},
      {{"-quit-after=1h30m"}, {"", false, false, false, 90min, false}},
      {{"-quit-after", "-1s"}, {"", false, false, false, -1s, false}},
      {{"-version", "-no-window", "-quit-after", "1s"}, {"", false, true, false, 1s, true}},
      {{"-no-window", "ignored", "-version"}, {"", false, true, false, {}, false}},
  };
  for (auto& c : cases) {
    Options opts;
    base::FlagSet fs(kProgramName);
    DeclareOptions(fs, opts);
    std::string out;
    // ParseOrUsage returns a value only when it produced usage text or an exit status. Every case
    // must parse without one, and out is printed if it does not.
    ASSERT_FALSE(fs.ParseOrUsage(c.args, out).has_value()) << out;
    EXPECT_EQ(opts.socks, c.want.socks);
    EXPECT_EQ(opts.noTunnel, c.want.noTunnel);
    EXPECT_EQ(opts.noWindow, c.want.noWindow);
    EXPECT_EQ(opts.connect, c.want.connect);
    EXPECT_EQ(opts.quitAfter, c.want.quitAfter);
    EXPECT_EQ(opts.version, c.want.version);
  }
}

}  // namespace
}  // namespace brivola::main
