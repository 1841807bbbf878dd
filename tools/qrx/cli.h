// Command-line parsing for the qrx subcommands: long options with a value ("--x 5" or "--x=5"),
// switches, short aliases, positional arguments, and strict number parsing.
#ifndef QRX_TOOLS_QRX_CLI_H
#define QRX_TOOLS_QRX_CLI_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qrx_tool {

struct OptionSpec {
  const char* name;  // long name without the dashes, e.g. "width"
  char shortName;    // e.g. 'o', or 0
  bool takesValue;   // false for a switch such as --json
};

class ArgList {
 public:
  // Parses argv[first..argc). "--" ends the options. Returns false with a message in `error` for
  // an unknown option, a missing value, a value given to a switch or an option given twice.
  [[nodiscard]] bool Parse(int argc, char** argv, int first, const std::vector<OptionSpec>& optionDefs,
                           std::string* error);

  bool Has(const std::string& name) const { return options_.count(name) != 0; }
  // The option's value, or `fallback` when it was not given.
  const std::string& Value(const std::string& name, const std::string& fallback) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  std::map<std::string, std::string> options_;
  std::vector<std::string> positional_;
};

// Whole-string decimal unsigned integer within [minimum, maximum]; no sign, no blanks.
[[nodiscard]] bool ParseU32(const std::string& text, uint32_t minimum, uint32_t maximum, uint32_t* value);
// Whole-string finite decimal number.
[[nodiscard]] bool ParseFloat(const std::string& text, float* value);

// Parses `--name` of `args` as an unsigned integer (its default when absent). On a bad value it
// writes "qrx <command>: --<name> must be ..." to standard error and returns false.
[[nodiscard]] bool OptionU32(const char* command, const ArgList& args, const char* name, uint32_t fallback,
                             uint32_t minimum, uint32_t maximum, uint32_t* value);
// As OptionU32 for a positive finite number.
[[nodiscard]] bool OptionPositiveFloat(const char* command, const ArgList& args, const char* name, float fallback,
                                       float* value);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_CLI_H
