#include "batch_options.h"

#include <climits>
#include <string_view>

#include "batch_system.h"
#include "name_quoting.h"

namespace {

using NativeView = std::basic_string_view<NativeChar>;

constexpr char kProgram[] = "dorv_dec_batch: ";

// The long options; those marked |argument| take a value, after "=" or as
// the next argument.
struct LongOption {
  const char* name;
  bool argument;
  char short_name;  // the same option's one-letter form, or 0
};

constexpr LongOption kLongOptions[] = {
    {"dry-run", false, 'n'},        {"extension", true, 'e'},
    {"files0-from", true, 0},       {"help", false, 0},
    {"hidden", false, 0},           {"jobs", true, 'j'},
    {"no-preserve-root", false, 0}, {"version", false, 0},
};

// Whether |text| (from the command line) is |ascii| exactly, or, with
// |prefix|, its start.
bool matches(NativeView text, std::string_view ascii, bool prefix) {
  if (text.size() > ascii.size() || (!prefix && text.size() != ascii.size()))
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != static_cast<NativeChar>(ascii[i])) return false;
  }
  return true;
}

// |text| as a message shows what was typed: UTF-8, in quotes.
std::string shown(NativeView text) {
  return always_quoted(
      display_name(std::filesystem::path(std::basic_string<NativeChar>(text))));
}

// Reads a count of jobs: decimal digits alone, 1 or more, at most INT_MAX.
bool read_jobs(NativeView text, int* jobs) {
  if (text.empty()) return false;
  long long value = 0;
  for (const NativeChar c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return false;
  }
  if (value < 1) return false;
  *jobs = static_cast<int>(value);
  return true;
}

// Whether |text| holds a mode number as parse_mode_number() reads one
// (mode_number.h): after the white space it skips and one "+" or "-", a
// decimal digit. Text without one would be mode 0, whose key differs from
// every other mode's.
bool holds_mode_number(NativeView text) {
  std::size_t at = 0;
  const auto blank = [](NativeChar c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
  };
  while (at < text.size() && blank(text[at])) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// Applies the option |letter| (its one-letter or long form) with |value|.
// Returns the usage error, or "" when it is taken.
std::string apply(char letter, const char* long_name, NativeView value,
                  BatchOptions* options) {
  const std::string_view name = long_name != nullptr ? long_name : "";
  if (letter == 'j') {
    if (!read_jobs(value, &options->jobs))
      return std::string(kProgram) + "invalid number of jobs: " + shown(value) +
             "\n";
  } else if (letter == 'e') {
    // "-e .dat" is taken as "-e dat": the dot is the separator itself.
    if (!value.empty() && value.front() == '.') value.remove_prefix(1);
    if (value.empty())
      return std::string(kProgram) + "invalid extension: " + shown(value) +
             "\n";
    options->extensions.emplace_back(value);
  } else if (letter == 'n') {
    options->dry_run = true;
  } else if (name == "files0-from") {
    options->names_from_list = true;
    options->list = std::basic_string<NativeChar>(value);
  } else if (name == "help") {
    options->help = true;
  } else if (name == "hidden") {
    options->hidden = true;
  } else if (name == "no-preserve-root") {
    options->no_preserve_root = true;
  } else if (name == "version") {
    options->version = true;
  }
  return "";
}

}  // namespace

std::string parse_batch_options(int argc, const NativeChar* const* argv,
                                BatchOptions* options) {
  *options = BatchOptions{};
  std::vector<NativeView> operands;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const NativeView arg = argv[i];
    if (options_ended || arg.size() < 2 || arg.front() != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg.size() == 2 && arg[1] == '-') {
      options_ended = true;  // "--" itself
      continue;
    }
    if (arg[1] == '-') {
      // --name, --name=value, or a prefix of one name.
      const NativeView body = arg.substr(2);
      const std::size_t equals = body.find(static_cast<NativeChar>('='));
      const NativeView name = body.substr(0, equals);
      const LongOption* found = nullptr;
      int candidates = 0;
      for (const LongOption& option : kLongOptions) {
        if (matches(name, option.name, false)) {
          found = &option;
          candidates = 1;
          break;
        }
        if (matches(name, option.name, true)) {
          found = &option;
          ++candidates;
        }
      }
      const std::string given = shown(arg.substr(0, 2 + name.size()));
      if (candidates == 0)
        return std::string(kProgram) + "unrecognized option " + given + "\n";
      if (candidates > 1)
        return std::string(kProgram) + "option " + given + " is ambiguous\n";
      const std::string full = std::string("'--") + found->name + "'";
      NativeView value;
      if (equals != NativeView::npos) {
        if (!found->argument)
          return std::string(kProgram) + "option " + full +
                 " doesn't allow an argument\n";
        value = body.substr(equals + 1);
      } else if (found->argument) {
        if (i + 1 >= argc)
          return std::string(kProgram) + "option " + full +
                 " requires an argument\n";
        value = argv[++i];
      }
      std::string error = apply(found->short_name, found->name, value, options);
      if (!error.empty()) return error;
      // Whatever follows, as GNU programs do.
      if (options->help || options->version) return "";
      continue;
    }
    // One or more letters; one that takes a value takes the rest of the
    // argument, or the next one.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const NativeChar c = arg[at];
      if (c != 'j' && c != 'e' && c != 'n') {
        return std::string(kProgram) + "invalid option -- " +
               shown(arg.substr(at, 1)) + "\n";
      }
      const char letter = static_cast<char>(c);
      NativeView value;
      if (letter != 'n') {
        if (at + 1 < arg.size()) {
          value = arg.substr(at + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          return std::string(kProgram) + "option requires an argument -- " +
                 shown(arg.substr(at, 1)) + "\n";
        }
        at = arg.size();
      }
      std::string error = apply(letter, nullptr, value, options);
      if (!error.empty()) return error;
    }
  }
  if (options->help || options->version) return "";
  if (operands.empty()) return std::string(kProgram) + "missing mode number\n";
  if (!holds_mode_number(operands.front()))
    return std::string(kProgram) +
           "invalid mode number: " + shown(operands.front()) + "\n";
  options->mode_text = std::basic_string<NativeChar>(operands.front());
  for (std::size_t k = 1; k < operands.size(); ++k)
    options->names.emplace_back(std::basic_string<NativeChar>(operands[k]));
  if (options->names_from_list && !options->names.empty())
    return std::string(kProgram) + "extra operand " + shown(operands[1]) +
           "\nfile operands cannot be combined with --files0-from\n";
  if (!options->names_from_list && options->names.empty())
    return std::string(kProgram) + "missing file operand after the mode " +
           shown(operands.front()) + "\n";
  return "";
}
