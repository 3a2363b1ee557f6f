/*
 * Tests FlagSet through a shared declaration of four options: a string, two switches (one with a
 * one-letter name) and a duration, all with zero defaults. Accepted argument lists are checked for
 * the resulting values and the remaining arguments. Rejected ones are checked for the exit status
 * and the exact text ParseOrUsage writes. The usage listing is checked for its layout and its
 * default texts.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brivola::base {
namespace {

using namespace std::chrono_literals;

// The variables bound by declare(). A fresh instance per case keeps one case's writes out of the
// next, since Parse writes straight into them.
struct Values {
  std::string addr;
  bool quiet = false;
  bool x = false;
  Duration wait{};
};

// The declaration order fixes the order of the usage listing checked below. x exists to exercise
// the one-letter layout.
void declare(FlagSet& fs, Values& v) {
  fs.StringVar(&v.addr, "addr", "", "listen on this address");
  fs.BoolVar(&v.quiet, "quiet", false, "say less");
  fs.BoolVar(&v.x, "x", false, "a one-letter switch");
  fs.DurationVar(&v.wait, "wait", 0s, "wait this long");
}

// The table covers single and double dashes, "=" and separate values, and every ParseBool
// spelling. It also covers repeated options and each way the options can end: "--" (dropped), "-"
// or an empty argument (kept), or a non-option word.
TEST(FlagsTest, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    bool quiet;
    Duration wait;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", false, 0s, {}},
      {{"-addr", "127.0.0.1:1082"}, "127.0.0.1:1082", false, 0s, {}},
      {{"-addr=127.0.0.1:1082"}, "127.0.0.1:1082", false, 0s, {}},
      {{"--addr", "a"}, "a", false, 0s, {}},
      {{"--addr=a=b"}, "a=b", false, 0s, {}},
      {{"-addr="}, "", false, 0s, {}},
      {{"-addr", "-quiet"}, "-quiet", false, 0s, {}},  // a value may start with a dash
      {{"-quiet"}, "", true, 0s, {}},
      {{"--quiet"}, "", true, 0s, {}},
      {{"-quiet=true"}, "", true, 0s, {}},
      {{"-quiet", "-quiet=false"}, "", false, 0s, {}},
      {{"-quiet=1"}, "", true, 0s, {}},
      {{"-quiet=T"}, "", true, 0s, {}},
      {{"-quiet=TRUE"}, "", true, 0s, {}},
      {{"-quiet=True"}, "", true, 0s, {}},
      {{"-quiet=t"}, "", true, 0s, {}},
      {{"-quiet=0"}, "", false, 0s, {}},
      {{"-quiet=f"}, "", false, 0s, {}},
      {{"-quiet=F"}, "", false, 0s, {}},
      {{"-quiet=FALSE"}, "", false, 0s, {}},
      {{"-quiet=False"}, "", false, 0s, {}},
      {{"-wait", "90s"}, "", false, 90s, {}},
      {{"-wait=1.5h"}, "", false, 90min, {}},
      {{"--wait", "1h30m"}, "", false, 90min, {}},
      {{"-wait=-1s"}, "", false, -1s, {}},
      {{"-wait", "1s", "-wait", "2s"}, "", false, 2s, {}},  // the last one counts
      // A switch never takes the next argument; that argument ends the options.
      {{"-quiet", "false", "-wait", "1s"}, "", true, 0s, {"false", "-wait", "1s"}},
      {{"stray", "-quiet"}, "", false, 0s, {"stray", "-quiet"}},
      {{"-quiet", "--", "-wait", "1s"}, "", true, 0s, {"-wait", "1s"}},
      {{"-quiet", "-", "-wait", "1s"}, "", true, 0s, {"-", "-wait", "1s"}},
      {{"-addr", "a", "", "-quiet"}, "a", false, 0s, {"", "-quiet"}},
  };
  for (auto& c : cases) {
    // A new FlagSet per case, because a second declaration of the same name would replace the
    // first and keep stale state.
    FlagSet fs("prog");
    Values v;
    declare(fs, v);
    Error err = fs.Parse(c.args);
    std::string joined;
    // Wrapping each argument in brackets makes empty arguments visible in failure messages.
    for (auto& a : c.args) joined += "[" + a + "]";
    ASSERT_FALSE(err) << joined << ": " << err.Text();
    EXPECT_EQ(v.addr, c.addr) << joined;
    EXPECT_EQ(v.quiet, c.quiet) << joined;
    EXPECT_EQ(v.wait.count(), Duration(c.wait).count()) << joined;
    EXPECT_EQ(fs.Args(), c.rest) << joined;
  }
}

// In the expected listing, -x keeps its help on the same line after a tab because "  -x" is only
// four characters. Every longer option line moves its help to the next line.
TEST(FlagsTest, ReportsBadArgumentsAndHelpWithExitStatus) {
  const std::string usage =
      "Usage of prog:\n"
      "  -addr string\n"
      "    \tlisten on this address\n"
      "  -quiet\n"
      "    \tsay less\n"
      "  -x\ta one-letter switch\n"
      "  -wait duration\n"
      "    \twait this long\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // empty: the output is only the usage listing
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-quiet", "-h", "-bogus"}, 0, ""},  // parsing stops at the help request
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, 2, "flag provided but not defined: -bogus"},
      {{"-Quiet"}, 2, "flag provided but not defined: -Quiet"},
      {{"-quiet", "-bogus", "-h"}, 2, "flag provided but not defined: -bogus"},
      {{"-addr"}, 2, "flag needs an argument: -addr"},
      {{"-wait"}, 2, "flag needs an argument: -wait"},
      {{"-wait", "5"}, 2, "invalid value \"5\" for flag -wait: missing unit in duration \"5\""},
      {{"-wait=soon"}, 2, "invalid value \"soon\" for flag -wait: invalid duration \"soon\""},
      {{"-wait", "3000000h"}, 2, "invalid value \"3000000h\" for flag -wait: invalid duration \"3000000h\""},
      {{"-quiet=yes"}, 2, "invalid boolean value \"yes\" for -quiet"},
      {{"-quiet="}, 2, "invalid boolean value \"\" for -quiet"},
      {{"---quiet"}, 2, "bad flag syntax: ---quiet"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
  };
  for (auto& c : cases) {
    FlagSet fs("prog");
    Values v;
    declare(fs, v);
    std::string out;
    auto status = fs.ParseOrUsage(c.args, out);
    // Every case here fails or asks for help, so ParseOrUsage must return a status. c.args[0]
    // labels the case in failure output.
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    // An error case must print its message line first and then the full listing; a help request
    // must print the listing alone.
    EXPECT_EQ(out, c.firstLine.empty() ? usage : c.firstLine + "\n" + usage);
  }

  // On success out must stay untouched, and the parsed values must already be set.
  FlagSet fs("prog");
  Values v;
  declare(fs, v);
  std::string out = "untouched";
  EXPECT_FALSE(fs.ParseOrUsage({"-quiet", "rest"}, out).has_value());
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(v.quiet);
}

// Non-zero defaults are applied at declaration and shown quoted for strings, as "true" for
// switches and in FormatDuration form for durations. A false switch and a zero duration show
// nothing. The help containing a newline checks the continuation indent.
TEST(FlagsTest, UsageShowsDefaultsOtherThanZero) {
  std::string s;
  bool b = false;
  bool on = false;
  Duration d{};
  Duration zero{};
  FlagSet fs("brivola-connect");
  fs.StringVar(&s, "name", "a \"b\"", "the name");
  fs.BoolVar(&on, "on", true, "two lines\nof help");
  fs.BoolVar(&b, "b", false, "off");
  fs.DurationVar(&d, "every", 90min, "period");
  fs.DurationVar(&zero, "never", 0s, "no default shown");
  EXPECT_EQ(s, "a \"b\"");
  EXPECT_TRUE(on);
  EXPECT_EQ(d, Duration(90min));
  EXPECT_EQ(fs.Usage(),
            "Usage of brivola-connect:\n"
            "  -name string\n"
            "    \tthe name (default \"a \\\"b\\\"\")\n"
            "  -on\n"
            "    \ttwo lines\n"
            "    \tof help (default true)\n"
            "  -b\toff\n"
            "  -every duration\n"
            "    \tperiod (default 1h30m0s)\n"
            "  -never duration\n"
            "    \tno default shown\n");
}

// A declared "h" switch takes -h away from the help request. -help is not declared, so it still
// returns ErrHelp.
TEST(FlagsTest, DeclaredHelpOptionIsAnOrdinaryOption) {
  bool h = false;
  FlagSet fs("prog");
  fs.BoolVar(&h, "h", false, "mine");
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(fs.Parse({"-help"}), ErrHelp());
}

}  // namespace
}  // namespace brivola::base
