/*
 * Turns argv into a map of options and a list of positional arguments, then reads typed values out
 * of that map. Parse must run first; the Option functions look a name up, fall back to a default
 * when it is absent, and otherwise pass the text through the strict parsers, printing a message
 * when it is refused.
 */
#include "tools/qrx/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qrx_tool {

bool ArgList::Parse(int argc, char** argv, int first, const std::vector<OptionSpec>& optionDefs, std::string* error) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || arg == "-") {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionSpec* def = nullptr;
    std::string inlineValue;
    bool hasInlineValue = false;
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      // Only the first '=' splits, so "--x=a=b" gives x the value "a=b".
      const size_t eq = name.find('=');
      if (eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        hasInlineValue = true;
        name.resize(eq);
      }
      for (const OptionSpec& s : optionDefs) {
        if (name == s.name) {
          def = &s;
        }
      }
    } else if (arg.size() == 2) {
      // Short options stand alone: "-o5" matches nothing and is reported as unknown.
      for (const OptionSpec& s : optionDefs) {
        if (s.shortName != 0 && arg[1] == s.shortName) {
          def = &s;
        }
      }
    }
    if (def == nullptr) {
      *error = "unknown option " + arg;
      return false;
    }
    // Options are stored by long name, so "-q" followed by "--quiet" counts as given twice.
    if (options_.count(def->name) != 0) {
      *error = std::string("option --") + def->name + " given twice";
      return false;
    }
    if (!def->takesValue) {
      if (hasInlineValue) {
        *error = std::string("option --") + def->name + " takes no value";
        return false;
      }
      options_[def->name] = "";
      continue;
    }
    if (hasInlineValue) {
      options_[def->name] = inlineValue;
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, even with a leading dash, and the loop
      // skips it.
      options_[def->name] = argv[++i];
    } else {
      *error = std::string("option --") + def->name + " needs a value";
      return false;
    }
  }
  return true;
}

// May return a reference to `fallback` itself, so a caller passing a temporary must copy the
// result.
const std::string& ArgList::Value(const std::string& name, const std::string& fallback) const {
  const auto it = options_.find(name);
  return it == options_.end() ? fallback : it->second;
}

bool ParseU32(const std::string& text, uint32_t minimum, uint32_t maximum, uint32_t* value) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; the range check then
  // comes before the narrowing.
  if (text.empty() || text.size() > 10) {
    return false;
  }
  uint64_t parsed = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
  }
  if (parsed < minimum || parsed > maximum) {
    return false;
  }
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool ParseFloat(const std::string& text, float* value) {
  // strtof would skip leading blanks, so they are refused here.
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const float parsed = strtof(text.c_str(), &end);
  // Refuses overflow such as "1e50", trailing text such as "5x", and "inf" or "nan", which strtof
  // accepts.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed)) {
    return false;
  }
  *value = parsed;
  return true;
}

bool OptionU32(const char* command, const ArgList& args, const char* name, uint32_t fallback, uint32_t minimum,
               uint32_t maximum, uint32_t* value) {
  if (!args.Has(name)) {
    *value = fallback;
    return true;
  }
  if (!ParseU32(args.Value(name, ""), minimum, maximum, value)) {
    fprintf(stderr, "qrx %s: --%s must be a whole number from %u to %u, not \"%s\"\n", command, name, minimum, maximum,
            args.Value(name, "").c_str());
    return false;
  }
  return true;
}

// The fallback is not checked, so a caller can pass 0 to mean "not given".
bool OptionPositiveFloat(const char* command, const ArgList& args, const char* name, float fallback, float* value) {
  if (!args.Has(name)) {
    *value = fallback;
    return true;
  }
  if (!ParseFloat(args.Value(name, ""), value) || !(*value > 0.0f)) {
    fprintf(stderr, "qrx %s: --%s must be a positive number, not \"%s\"\n", command, name,
            args.Value(name, "").c_str());
    return false;
  }
  return true;
}

}  // namespace qrx_tool
