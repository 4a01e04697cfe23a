/*
 * String and Bool register flags in a map and hand out references into it. Parse then walks the
 * arguments and writes values through the same entries, so flags have to be defined before
 * parsing. ParseOne moves a shared index past whatever it consumes, which is how Parse knows where
 * the leftovers begin. Errors made by Failf are printed together with the usage listing before
 * they are returned.
 */
#include "agent/internal/flags.hpp"

#include <cassert>

#include "base/format.hpp"

namespace orwen::agent {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;
using base::Status;

// Callers recognise this by identity through Error::Is; another Error built with the same text
// would not match.
const Error kErrHelp("flag: help requested");

namespace {
const Error kErrParse("parse error");
}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(kErrParse);
}

FlagSet::FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}

std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // Map nodes do not move, so references handed out earlier survive later definitions.
  auto [it, inserted] = flags_.try_emplace(name);
  assert(inserted && "flag defined twice");
  (void)inserted;
  Flag& f = it->second;
  f.usage = std::move(usage);
  // The default is copied before it is moved into the value; swapping these two lines would leave
  // the default empty.
  f.def_string = def;
  f.string_value = std::move(def);
  return f.string_value;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto [it, inserted] = flags_.try_emplace(name);
  assert(inserted && "flag defined twice");
  (void)inserted;
  Flag& f = it->second;
  f.is_bool = true;
  f.usage = std::move(usage);
  f.def_bool = def;
  f.bool_value = def;
  return f.bool_value;
}

// On an error the flags already handled keep their new values and the leftovers stay empty.
Status FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  std::size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (auto st = ParseOne(args, i, done); !st) return st;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Status FlagSet::ParseOne(std::span<const std::string> args, std::size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {  // a word or a lone "-": the flags end here
    done = true;
    return {};
  }
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  // Rejects "---x", "-=x" and "--=x", where no name follows the dashes.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf("bad flag syntax: " + s));
  }
  // From here the index points at the argument after the flag, where a string flag looks for a
  // separate value.
  ++i;

  bool has_value = false;
  std::string_view value;
  // Only the first "=" splits: "-config=a=b" gives the value "a=b", and "-config=" gives an empty
  // value that still counts as given.
  if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return Fail(kErrHelp);
    }
    return Fail(Failf("flag provided but not defined: -" + std::string(name)));
  }
  Flag& f = it->second;

  // A boolean takes a value only through "=": in "-version false" the flag becomes true and
  // "false" ends the flags as the first leftover.
  if (f.is_bool) {
    if (!has_value) {
      f.bool_value = true;
      return {};
    }
    auto b = ParseBool(value);
    if (!b) {
      return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                        ": " + b.error().text()));
    }
    f.bool_value = *b;
    return {};
  }

  if (!has_value) {
    // A string flag takes the next argument as its value, whatever it looks like.
    if (i >= args.size()) return Fail(Failf("flag needs an argument: -" + std::string(name)));
    value = args[i];
    ++i;
  }
  f.string_value = std::string(value);
  return {};
}

Error FlagSet::Failf(std::string message) {
  out_ << message << '\n';
  Usage();
  return Error(std::move(message));
}

void FlagSet::Usage() {
  out_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // A one-letter boolean keeps its text on the same line; others indent it below.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // The listing reads the stored defaults, not the current values, so it is the same even when
    // parsing fails halfway.
    if (f.is_bool) {
      if (f.def_bool) line += " (default true)";
    } else if (!f.def_string.empty()) {
      line += " (default " + Quote(f.def_string) + ")";
    }
    line += '\n';
    out_ << line;
  }
  out_.flush();
}

}  // namespace orwen::agent
