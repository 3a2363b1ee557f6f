// Command-line options: a set of named string, switch and duration options,
// each with a default and a help text, parsed in the familiar dash style:
//
//   -name value   -name=value   --name value   --name=value
//   -switch       -switch=true  -switch=false
//
// Parsing stops at the first argument that is not an option ("-" alone counts
// as such) or after "--". "-h" and "-help" ask for the usage listing unless an
// option of that name is declared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace brivola::base {

// Returned by FlagSet::Parse for -h or -help.
const Error& ErrHelp();

class FlagSet {
 public:
  // name is the program's name for the first line of the usage listing.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares an option bound to *target, which is set to the default at once.
  // target must outlive the FlagSet. Names are given without the dash.
  void StringVar(std::string* target, std::string name, std::string def, std::string help);
  void BoolVar(bool* target, std::string name, bool def, std::string help);
  void DurationVar(Duration* target, std::string name, Duration def, std::string help);

  // Parses the arguments that follow the program name. Returns ErrHelp for
  // -h/-help, or an error whose text says what was wrong with the arguments.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and then every option in declaration order: a line
  // "  -name" with the value's type word, then the help text on the next line
  // after four blanks and a tab, ending in " (default X)" when the default is
  // not the zero value.
  std::string Usage() const;

  // Parse for a program's entry. On success returns nothing. For -h/-help
  // returns 0 and sets out to the usage listing; for a bad argument returns 2
  // and sets out to the error's text, a line break and the usage listing. The
  // caller writes out to standard error and exits with the status.
  std::optional<int> ParseOrUsage(const std::vector<std::string>& args, std::string& out);

 private:
  enum class Kind { String, Bool, Duration };
  struct Option {
    Kind kind;
    std::string name;
    std::string help;
    std::string defText;  // the default as text; empty for the zero value
    void* target;
  };
  const Option* find(std::string_view name) const;
  void declare(Option opt);
  Error set(const Option& opt, const std::string& value);

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

// Reads the usual spellings of a boolean: 1 t T true TRUE True, 0 f F false FALSE False.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace brivola::base
