/*
 * Implements FlagSet. Each declared option records its kind, name, help, default text and an
 * untyped pointer to the caller's variable, which set() casts back according to the kind. Parse
 * walks the arguments left to right and writes each value as soon as it is read, so on an error
 * the earlier options stay set. The unparsed tail becomes Args(). Usage renders the declarations
 * in order, and ParseOrUsage turns Parse's result into an exit status and a text.
 */
#include "base/flags.h"

#include <cstdio>

#include "base/duration.h"

namespace brivola::base {

namespace {

// Double-quotes text, escaping what would not print plainly.
std::string quote(std::string_view text) {
  // Bytes are handled one at a time as unsigned, so bytes of 0x80 and above pass through
  // unchanged. Only the other control bytes and DEL become \xNN.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

const Error& ErrHelp() {
  // A function-local static, so every call returns the same object. ParseOrUsage compares against
  // it by identity with ==.
  static const Error err = NewError("flag: help requested");
  return err;
}

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
  return std::nullopt;
}

// Redeclaring a name replaces the option in place, so it keeps its first position in the usage
// listing.
void FlagSet::declare(Option opt) {
  for (auto& o : options_) {
    if (o.name == opt.name) {
      o = std::move(opt);  // a second declaration replaces the first
      return;
    }
  }
  options_.push_back(std::move(opt));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string help) {
  // The default text is computed before def is moved into *target. An empty string default gets no
  // text, so Usage shows no "(default ...)".
  std::string defText = def.empty() ? "" : quote(def);
  *target = std::move(def);
  declare({Kind::String, std::move(name), std::move(help), std::move(defText), target});
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  // Only a true default gets a text; false counts as the zero value and is not shown.
  declare({Kind::Bool, std::move(name), std::move(help), def ? "true" : "", target});
}

void FlagSet::DurationVar(Duration* target, std::string name, Duration def, std::string help) {
  *target = def;
  // Example: a default of 90min is shown as "1h30m0s" in the usage listing.
  std::string defText = def == Duration::zero() ? "" : FormatDuration(def);
  declare({Kind::Duration, std::move(name), std::move(help), std::move(defText), target});
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Casts target back to the type matching opt.kind. A failed parse returns before the write, so the
// variable keeps its previous value.
Error FlagSet::set(const Option& opt, const std::string& value) {
  switch (opt.kind) {
    case Kind::String:
      *static_cast<std::string*>(opt.target) = value;
      return Error();
    case Kind::Bool: {
      auto b = ParseBool(value);
      if (!b) return Errorf("invalid boolean value %s for -%s", quote(value).c_str(), opt.name.c_str());
      *static_cast<bool*>(opt.target) = *b;
      return Error();
    }
    case Kind::Duration: {
      auto [d, err] = ParseDuration(value);
      if (err) {
        return Errorf("invalid value %s for flag -%s: %s", quote(value).c_str(), opt.name.c_str(), err.Text().c_str());
      }
      *static_cast<Duration*>(opt.target) = d;
      return Error();
    }
  }
  // Reached only if kind holds a value outside the three enumerators.
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // rest_ is cleared first so that a failed parse leaves Args() empty rather than holding the tail
  // of an earlier call.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    // An empty argument and "-" alone are both shorter than two characters, so they end the
    // options and stay in Args().
    if (s.size() < 2 || s[0] != '-') break;  // not an option: the options end here
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Catches "---x", "-=x" and "--=x": a third dash, or an empty name before "=".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", s.c_str());

    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "--addr=a=b" gives name "addr" and value "a=b", while "-addr="
    // gives an explicit empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Option* opt = find(name);
    if (!opt) {
      // Help is checked only after the lookup fails, so a declared "h" or "help" option is parsed
      // like any other.
      if (name == "h" || name == "help") return ErrHelp();
      return Errorf("flag provided but not defined: -%s", name.c_str());
    }
    if (opt->kind == Kind::Bool) {
      // A switch never takes the next argument: "-x false" is "-x" and then
      // the first argument after the options.
      if (auto err = set(*opt, hasValue ? value : "true")) return err;
      continue;
    }
    if (!hasValue) {
      // The next argument is taken whatever it looks like, so "-addr -quiet" sets addr to
      // "-quiet".
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: -%s", name.c_str());
      value = args[++i];
    }
    if (auto err = set(*opt, value)) return err;
  }
  // i now points at the first argument that was not consumed as an option or a value, or one past
  // "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (auto& o : options_) {
    std::string line = "  -" + o.name;
    if (o.kind == Kind::String) line += " string";
    if (o.kind == Kind::Duration) line += " duration";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = o.help;
    // Each newline in the help gets the same indent as the first help line. The search resumes at
    // p + 6, just past the six-character replacement, so the inserted newline is not matched
    // again.
    for (size_t p = help.find('\n'); p != std::string::npos; p = help.find('\n', p + 6)) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    if (!o.defText.empty()) line += " (default " + o.defText + ")";
    out += line + "\n";
  }
  return out;
}

// On success out is left untouched. ErrHelp is recognized by identity, and every other error gives
// status 2.
std::optional<int> FlagSet::ParseOrUsage(const std::vector<std::string>& args, std::string& out) {
  Error err = Parse(args);
  if (!err) return std::nullopt;
  if (err == ErrHelp()) {
    out = Usage();
    return 0;
  }
  out = err.Text() + "\n" + Usage();
  return 2;
}

}  // namespace brivola::base
