/*
 * Platform-independent parts of the shell layer. They hold the Windows command-line quoting used
 * by the Windows runner, the netsh argument lists for the program's firewall rule, and the
 * delete-then-add sequence behind AllowInbound. That sequence takes the path lookup and the
 * command runner as parameters, so tests can stub both.
 */
#include "platform/shell.h"

namespace brivola::platform {

std::string windowsCommandLine(const std::string& name, const std::vector<std::string>& args) {
  auto quote = [](const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        backslashes++;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');  // the run of backslashes, doubled, then an escaped quote
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');  // they precede the closing quote
    out += '"';
    return out;
  };
  std::string line = quote(name);
  for (const auto& a : args) {
    line += ' ';
    line += quote(a);
  }
  return line;
}

std::vector<std::string> firewallDeleteArgs() {
  return {"advfirewall", "firewall", "delete", "rule", std::string("name=") + kFirewallRuleName};
}

std::vector<std::string> firewallAddArgs(const std::string& exePath) {
  return {"advfirewall",     "firewall",     "add",        "rule",       std::string("name=") + kFirewallRuleName,
          "dir=in",          "action=allow", "program=" + exePath, "protocol=TCP", "profile=any",
          "enable=yes"};
}

base::Error allowInbound(const base::Logf& logf, const ExePathFunc& exePath, const RunFunc& runCmd) {
  auto [path, err] = exePath();
  if (err) {
    logf("firewall: cannot locate the executable: %s", err.Text().c_str());
    return err;
  }
  // Deleting first leaves exactly one rule, for the current path; usually
  // there is none to delete.
  (void)runCmd("netsh", firewallDeleteArgs());
  // Only a failed add is logged and returned; the delete's result is dropped.
  if (base::Error addErr = runCmd("netsh", firewallAddArgs(path))) {
    logf("firewall: could not add the inbound rule: %s", addErr.Text().c_str());
    return addErr;
  }
  return {};
}

}  // namespace brivola::platform
