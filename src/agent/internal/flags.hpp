#pragma once
// A small command-line flag parser: string and boolean flags with defaults and usage texts.
//
//   -name=value, --name=value, -name value (strings only), -name (booleans: true)
//
// Parsing stops at the first argument that is not a flag (a lone "-" counts as one) or right
// after "--". On an error the parser writes its message line and the usage listing to its
// output stream and returns the message as the error; "-h" and "-help", unless defined, print
// the usage listing and return kErrHelp.

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orwen::agent {

// Returned by FlagSet::Parse for "-h" or "-help" when no such flag is defined.
extern const base::Error kErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // `name` heads the usage listing; messages and the listing go to `out`.
  FlagSet(std::string name, std::ostream& out);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag. The returned reference stays valid for the life of the set and holds the
  // default until Parse assigns a value. Defining a name twice is a programming error.
  std::string& String(const std::string& name, std::string def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);

  base::Status Parse(std::span<const std::string> args);

  // The arguments left after the flags (valid after Parse).
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" followed by PrintDefaults().
  void Usage();
  // One entry per flag, in name order.
  void PrintDefaults();

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string def_string;
    bool def_bool = false;
    std::string string_value;
    bool bool_value = false;
  };

  // Handles one argument at args[i]; sets `done` when parsing should stop.
  base::Status ParseOne(std::span<const std::string> args, std::size_t& i, bool& done);
  base::Error Failf(std::string message);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name for the listing
  std::vector<std::string> rest_;
};

// Parses a boolean the way flags accept it: 1 t T TRUE true True 0 f F FALSE false False.
base::Result<bool> ParseBool(std::string_view s);

}  // namespace orwen::agent
