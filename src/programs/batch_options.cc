#include "batch_options.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include "batch_system.h"
#include "name_quoting.h"

namespace {

using NativeView = std::basic_string_view<NativeChar>;

constexpr char kProgram[] = "dorv_dec_batch: ";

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
  return always_quoted(display_name(std::basic_string<NativeChar>(text)));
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

// What each option does with its value ("" for one that takes none).
// Returns the usage error, or "" when it is taken.
using Taker = std::string (*)(NativeView value, BatchOptions* options);

std::string take_jobs(NativeView value, BatchOptions* options) {
  if (!read_jobs(value, &options->request.jobs))
    return std::string(kProgram) + "invalid number of jobs: " + shown(value) +
           "\n";
  return "";
}

std::string take_extension(NativeView value, BatchOptions* options) {
  // "-e .dat" is taken as "-e dat": the dot is the separator itself.
  NativeView extension = value;
  if (!extension.empty() && extension.front() == '.')
    extension.remove_prefix(1);
  if (extension.empty())
    return std::string(kProgram) + "invalid extension: " + shown(value) + "\n";
  options->request.rules.extensions.emplace_back(extension);
  return "";
}

std::string take_list(NativeView value, BatchOptions* options) {
  options->names_from_list = true;
  options->list = std::basic_string<NativeChar>(value);
  return "";
}

// The options, each once: its long name, its letter (0 for none), whether
// it takes a value, and what it does.
struct Option {
  const char* name;
  char letter;
  bool takes_value;
  Taker take;
};

constexpr Option kOptions[] = {
    {"dry-run", 'n', false,
     [](NativeView, BatchOptions* options) {
       options->request.dry_run = true;
       return std::string();
     }},
    {"extension", 'e', true, take_extension},
    {"files0-from", 0, true, take_list},
    {"help", 0, false,
     [](NativeView, BatchOptions* options) {
       options->help = true;
       return std::string();
     }},
    {"hidden", 0, false,
     [](NativeView, BatchOptions* options) {
       options->request.rules.hidden = true;
       return std::string();
     }},
    {"jobs", 'j', true, take_jobs},
    {"no-preserve-root", 0, false,
     [](NativeView, BatchOptions* options) {
       options->no_preserve_root = true;
       return std::string();
     }},
    {"version", 0, false,
     [](NativeView, BatchOptions* options) {
       options->version = true;
       return std::string();
     }},
};

// The option whose letter is |c|, or nullptr.
const Option* option_of_letter(NativeChar c) {
  const Option* found = std::ranges::find_if(kOptions, [c](const Option& o) {
    return o.letter != 0 && static_cast<NativeChar>(o.letter) == c;
  });
  return found != std::ranges::end(kOptions) ? found : nullptr;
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
      const Option* found = nullptr;
      int candidates = 0;
      for (const Option& option : kOptions) {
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
        if (!found->takes_value)
          return std::string(kProgram) + "option " + full +
                 " doesn't allow an argument\n";
        value = body.substr(equals + 1);
      } else if (found->takes_value) {
        if (i + 1 >= argc)
          return std::string(kProgram) + "option " + full +
                 " requires an argument\n";
        value = argv[++i];
      }
      std::string error = found->take(value, options);
      if (!error.empty()) return error;
      // Whatever follows, as GNU programs do.
      if (options->help || options->version) return "";
      continue;
    }
    // One or more letters; one that takes a value takes the rest of the
    // argument, or the next one.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const Option* option = option_of_letter(arg[at]);
      if (option == nullptr)
        return std::string(kProgram) + "invalid option -- " +
               shown(arg.substr(at, 1)) + "\n";
      NativeView value;
      if (option->takes_value) {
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
      std::string error = option->take(value, options);
      if (!error.empty()) return error;
    }
  }
  if (options->help || options->version) return "";
  if (operands.empty()) return std::string(kProgram) + "missing mode number\n";
  if (!holds_mode_number(operands.front()))
    return std::string(kProgram) +
           "invalid mode number: " + shown(operands.front()) + "\n";
  options->mode_text = std::basic_string<NativeChar>(operands.front());
  std::vector<std::filesystem::path>& names = options->request.names;
  for (std::size_t k = 1; k < operands.size(); ++k)
    names.emplace_back(std::basic_string<NativeChar>(operands[k]));
  if (options->names_from_list && !names.empty())
    return std::string(kProgram) + "extra operand " + shown(operands[1]) +
           "\nfile operands cannot be combined with --files0-from\n";
  if (!options->names_from_list && names.empty())
    return std::string(kProgram) + "missing file operand after the mode " +
           shown(operands.front()) + "\n";
  return "";
}
