// app/cli: the program's command line: raw arguments, their parse into Args
// (command_line) and the parsed record (args).

// The kivo command line: long options only, the help (-h, --help) and version
// (-V, --version) switches, and the parse into Args. Help and version requests
// come back as failures carrying their text, like every other parse failure.
// Failure texts name the offending option but never echo a value that could
// be a secret.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/cli/args.h"

namespace kivo_lib {

enum class ParseFailureKind { kHelp, kVersion, kError };

struct ParseFailure {
  ParseFailureKind kind;
  std::string message;  // printable, no trailing line break
};

using ParseOutcome = std::variant<Args, ParseFailure>;

// The program's version, e.g. "0.11.16".
std::string_view program_version();

// "kivo 0.11.16"
std::string version_line();

// About text, usage line and the option table.
std::string help_text();

// True for the long name of an option the command line knows, help and
// version included ("headless", "login", "help", ...).
bool is_known_option(std::string_view long_name);

// Parses the argument list; its first element is the program path.
ParseOutcome parse_command_line(const std::vector<std::string>& arguments);

}  // namespace kivo_lib
