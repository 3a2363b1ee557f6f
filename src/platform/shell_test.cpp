/*
 * Tests of the shell layer. run is tested against the real system shell, sh on Linux and cmd on
 * Windows, for its error text, its argument passing and a missing program. The quoting, the netsh
 * argument lists and the firewall sequence are tested on every platform. For that, allowInbound
 * gets a fixed executable path and a recording command runner, and Recorder keeps the log lines
 * and the commands as Windows would see them.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace brivola::platform {
namespace {

#ifndef _WIN32
TEST(Run, CollectsOutputOnlyForFailures) {
  // Success returns an empty error even though both streams wrote something.
  EXPECT_FALSE(run("sh", {"-c", "echo fine; echo also >&2"}));

  base::Error err = run("sh", {"-c", "echo to-out; echo to-err >&2; exit 3"});
  ASSERT_TRUE(err);
  // Both streams arrive through the one pipe, in the order they were written.
  EXPECT_EQ(err.Text(), "sh: exit status 3: to-out\nto-err\n");
}

TEST(Run, ArgumentsAreNeverInterpretedByAShell) {
  // One argument with blanks, quotes and shell syntax arrives unchanged.
  const std::string tricky = "a b \"c\" $(false); `x` *";
  // With sh -c, the word after the script becomes $0, so $@ holds tricky and an empty string;
  // printf puts | after each, which gives tricky followed by ||.
  base::Error err = run("sh", {"-c", "printf '%s|' \"$@\"; exit 1", "sh", tricky, ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sh: exit status 1: " + tricky + "||");
}

TEST(Run, ProgramThatDoesNotExist) {
  base::Error err = run("brivola-no-such-program", {"x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("brivola-no-such-program: exec: ", 0), 0u) << err.Text();
  EXPECT_EQ(err.Text().back(), ' ') << "no output: the text ends with the empty output";
}
#else
TEST(Run, CollectsOutputOnlyForFailures) {
  EXPECT_FALSE(run("cmd", {"/c", "echo fine"}));

  base::Error err = run("cmd", {"/c", "echo to-out& exit 3"});
  ASSERT_TRUE(err);
  // Only the start of the text is compared; what cmd writes after it is not pinned down.
  EXPECT_EQ(err.Text().rfind("cmd: exit status 3: to-out", 0), 0u) << err.Text();
}

TEST(Run, ProgramThatDoesNotExist) {
  base::Error err = run("brivola-no-such-program", {"x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("brivola-no-such-program: exec: ", 0), 0u) << err.Text();
}
#endif

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // In the last case one backslash before a quote becomes three backslashes and the quote: the run
  // is doubled and the quote escaped.
  const std::vector<Case> cases = {
      {{"advfirewall", "name=Brivola Connect"}, R"(netsh advfirewall "name=Brivola Connect")"},
      {{"program=C:\\Program Files\\Brivola\\BrivolaConnect.exe"},
       R"(netsh "program=C:\Program Files\Brivola\BrivolaConnect.exe")"},
      {{"program=C:\\Tools\\b.exe"}, R"(netsh program=C:\Tools\b.exe)"},
      {{""}, R"(netsh "")"},
      {{"say \"hi\""}, R"(netsh "say \"hi\"")"},
      {{"dir with\\trailing\\"}, R"(netsh "dir with\trailing\\")"},
      {{"a\\\"b c"}, R"(netsh "a\\\"b c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine("netsh", c.args), c.want);
}

struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::string> commands;  // each as Windows would see it
  // The returned Logf captures this Recorder, so it must not outlive it.
  base::Logf Logf() {
    return base::Logf([this](const std::string& l) { lines.push_back(l); });
  }
};

TEST(AllowInbound, DeletesThenAddsOneRuleForTheProgram) {
  Recorder rec;
  base::Error err = allowInbound(
      rec.Logf(), [] { return std::pair<std::string, base::Error>{"C:\\Program Files\\Brivola\\BrivolaConnect.exe", {}}; },
      [&](const std::string& name, const std::vector<std::string>& args) {
        rec.commands.push_back(windowsCommandLine(name, args));
        // The delete fails when there is no rule yet: that is fine.
        return rec.commands.size() == 1 ? base::NewError("netsh: exit status 1: No rules match") : base::Error();
      });
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(rec.commands.size(), 2u);
  EXPECT_EQ(rec.commands[0], R"(netsh advfirewall firewall delete rule "name=Brivola Connect")");
  EXPECT_EQ(rec.commands[1],
            R"(netsh advfirewall firewall add rule "name=Brivola Connect" dir=in action=allow )"
            R"("program=C:\Program Files\Brivola\BrivolaConnect.exe" protocol=TCP profile=any enable=yes)");
  // The failed delete is neither logged nor returned.
  EXPECT_TRUE(rec.lines.empty());
}

TEST(AllowInbound, FailuresAreLoggedAndReturned) {
  Recorder rec;
  base::Error err = allowInbound(
      rec.Logf(), [] { return std::pair<std::string, base::Error>{"C:\\b.exe", {}}; },
      [](const std::string& name, const std::vector<std::string>& args) {
        if (args[2] == "add") return base::NewError(name + ": exit status 1: The requested operation requires elevation.");
        return base::Error();
      });
  ASSERT_TRUE(err);
  // The runner's error comes back unchanged and is logged once with the firewall prefix.
  EXPECT_EQ(err.Text(), "netsh: exit status 1: The requested operation requires elevation.");
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0],
            "firewall: could not add the inbound rule: netsh: exit status 1: The requested operation requires elevation.");

  Recorder rec2;
  int runs = 0;
  err = allowInbound(
      rec2.Logf(), [] { return std::pair<std::string, base::Error>{"", base::NewError("path unavailable")}; },
      [&](const std::string&, const std::vector<std::string>&) {
        runs++;
        return base::Error();
      });
  ASSERT_TRUE(err);
  // When the path cannot be found, no command runs at all.
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(rec2.lines.size(), 1u);
  EXPECT_EQ(rec2.lines[0], "firewall: cannot locate the executable: path unavailable");
}

#ifndef _WIN32
TEST(AllowInbound, NothingToAddOnLinux) {
  Recorder rec;
  EXPECT_FALSE(AllowInbound(rec.Logf()));
  EXPECT_TRUE(rec.lines.empty());
}
#endif

}  // namespace
}  // namespace brivola::platform
