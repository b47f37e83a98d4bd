// The batch's small units in process, against tables of exact results: how
// a name is quoted on a line of output, a size for people, the options of a
// command line, names against extensions, and the memory budget's sums.
// The real binary shows them in batch_program_test.cc.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "batch_options.h"
#include "memory_budget.h"
#include "name_match.h"
#include "name_quoting.h"
#include "progress_line.h"

namespace {

struct QuotingCase {
  const char* why;
  std::string name;
  std::string shown;  // what quoted_name() gives, byte for byte
};

const QuotingCase kQuotingCases[] = {
    {"plain", "data/a.dat", "data/a.dat"},
    {"spaces and shell characters", "a b&c;d*e", "a b&c;d*e"},
    {"a quote inside", "it's.dat", "it's.dat"},
    {"UTF-8 text", "caf\xc3\xa9 \xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf",
     "caf\xc3\xa9 \xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf"},
    {"a four-byte character", "\xf0\x9f\x98\x80.dat", "\xf0\x9f\x98\x80.dat"},
    {"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"a mark that is no embedding", "a\xe2\x80\x8f", "a\xe2\x80\x8f"},
    {"empty", "", "''"},
    {"starts with a quote", "'q.dat", "\\''q.dat'"},
    {"starts with $'", "$'x", "'$'\\''x'"},
    {"a newline", "a\nb", "'a'$'\\n''b'"},
    {"a tab at the end", "ab\t", "'ab'$'\\t'"},
    {"C escapes", "\a\b\v\f\r", "$'\\a\\b\\v\\f\\r'"},
    {"an escape and another C0 control", "\x1b[2J\x01",
     "$'\\033''[2J'$'\\001'"},
    {"DEL", "\x7f", "$'\\177'"},
    {"DEL inside",
     "a\x7f"
     "b",
     "'a'$'\\177''b'"},
    {"a quote and DEL", "a'b\x7f", "'a'\\''b'$'\\177'"},
    {"DEL then a quote", "\x7f'", "$'\\177'\\'"},
    {"a quote between escapes", "\n'\n", "$'\\n'\\'$'\\n'"},
    {"U+0085, C1 in UTF-8", "a\xc2\x85", "'a'$'\\302\\205'"},
    {"U+009B, CSI in UTF-8",
     "\xc2\x9b"
     "1m",
     "$'\\302\\233''1m'"},
    {"U+0080, the first C1", "\xc2\x80", "$'\\302\\200'"},
    {"U+00A0, just past C1", "\xc2\xa0", "\xc2\xa0"},
    {"raw byte 0x9B, CSI",
     "x\x9b"
     "2J",
     "'x'$'\\233''2J'"},
    {"raw byte 0x80", "\x80", "$'\\200'"},
    {"raw byte 0x9F", "a\x9f", "'a'$'\\237'"},
    {"raw byte 0xFF", "\xff", "$'\\377'"},
    {"a lead byte cut short", "a\xe2\x80", "'a'$'\\342\\200'"},
    {"a lead byte before ASCII", "\xc3(", "$'\\303''('"},
    {"overlong", "\xc0\xaf", "$'\\300\\257'"},
    {"overlong three bytes", "\xe0\x80\xaf", "$'\\340\\200\\257'"},
    {"a surrogate", "\xed\xa0\x80", "$'\\355\\240\\200'"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "$'\\364\\220\\200\\200'"},
    {"U+202E, right-to-left override",
     "a\xe2\x80\xae"
     "txt.exe",
     "'a'$'\\342\\200\\256''txt.exe'"},
    {"U+202A, the first embedding", "\xe2\x80\xaa", "$'\\342\\200\\252'"},
    {"U+2029, just before them", "\xe2\x80\xa9", "\xe2\x80\xa9"},
    {"U+202F, just after them", "\xe2\x80\xaf", "\xe2\x80\xaf"},
    {"U+2066, the first isolate",
     "\xe2\x81\xa6"
     "a",
     "$'\\342\\201\\246''a'"},
    {"U+2069, the last isolate", "a\xe2\x81\xa9", "'a'$'\\342\\201\\251'"},
    {"U+2065, before the isolates", "\xe2\x81\xa5", "\xe2\x81\xa5"},
    {"U+206A, after the isolates", "\xe2\x81\xaa", "\xe2\x81\xaa"},
    {"UTF-8 beside an escape", "\xc3\xa9\n\xc3\xa9",
     "'\xc3\xa9'$'\\n''\xc3\xa9'"},
};

#ifndef _WIN32
// What bash --posix prints for `printf %s WORD`, |word| read as the shell
// reads a command line; |*status| is how it ended.
std::string shell_reads(const std::string& word, int* status) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const std::string command = "printf %s " + word;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("bash", "bash", "--posix", "-c", command.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  *status = wait_status;
  return got;
}
#endif

// Checks that a POSIX shell reads |quoted| back as the bytes of |name|:
// `printf %s QUOTED` prints them. bash in its POSIX mode: dash 0.5.12, the
// /bin/sh of Debian 12, predates $'...' and prints it as it is. Nothing to
// run on Windows, where the forms are the same.
void expect_shell_reads_back(const std::string& quoted,
                             const std::string& name) {
#ifndef _WIN32
  int status = -1;
  EXPECT_EQ(shell_reads(quoted, &status), name) << "read back from " << quoted;
  EXPECT_EQ(status, 0);
#else
  (void)quoted;
  (void)name;
#endif
}

// Each name as the table shows it; every quoted form is one line, and a
// shell reads it back as the very bytes of the name, so that pasted into a
// command it names that file.
TEST(NameQuoting, EachNameShowsAsATableSaysAndReadsBack) {
  for (const QuotingCase& c : kQuotingCases) {
    SCOPED_TRACE(c.why);
    const std::string shown = quoted_name(c.name);
    EXPECT_EQ(shown, c.shown);
    if (shown == c.name) continue;  // shown plain, as it is
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    expect_shell_reads_back(shown, c.name);
  }
}

// A message shows what was typed always quoted, the same way.
TEST(NameQuoting, AlwaysQuotedQuotesEvenPlainText) {
  const QuotingCase cases[] = {
      {"empty", "", "''"},
      {"plain", "list", "'list'"},
      {"a quote", "it's", "'it'\\''s'"},
      {"only a quote", "'", "\\'"},
      {"DEL", "a\x7f", "'a'$'\\177'"},
      {"raw byte 0x9B", "\x9b", "$'\\233'"},
      {"U+202E", "\xe2\x80\xae", "$'\\342\\200\\256'"},
  };
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(always_quoted(c.name), c.shown);
    expect_shell_reads_back(always_quoted(c.name), c.name);
  }
}

struct SizeCase {
  std::int64_t bytes;
  const char* shown;
};

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = kKiB * 1024;
constexpr std::int64_t kGiB = kMiB * 1024;
constexpr std::int64_t kTiB = kGiB * 1024;
constexpr std::int64_t kPiB = kTiB * 1024;

// Tenths below 10, whole numbers above, and the next unit where the
// rounded figure reaches 1024: never "10.0 KiB" nor "1024 MiB".
TEST(SizeForPeople, EachSizeShowsAsATableSays) {
  const SizeCase cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {kKiB, "1.0 KiB"},
      {kKiB + 51, "1.0 KiB"},
      {kKiB + 52, "1.1 KiB"},
      {1536, "1.5 KiB"},
      {10188, "9.9 KiB"},  // 9.949 KiB
      {10189, "10 KiB"},   // 9.950 KiB
      {10 * kKiB, "10 KiB"},
      {1023 * kKiB, "1023 KiB"},
      {1023 * kKiB + 511, "1023 KiB"},
      {1023 * kKiB + 512, "1.0 MiB"},  // 1023.5 KiB
      {kMiB - 1, "1.0 MiB"},
      {kMiB, "1.0 MiB"},
      {3 * kMiB / 2, "1.5 MiB"},
      {512 * kMiB, "512 MiB"},
      {1023 * kMiB + kMiB / 2 - 1, "1023 MiB"},
      {1023 * kMiB + kMiB / 2, "1.0 GiB"},
      {kGiB - 1, "1.0 GiB"},
      {kGiB, "1.0 GiB"},
      {12 * kGiB, "12 GiB"},
      {kTiB - 1, "1.0 TiB"},
      {kPiB - 1, "1.0 PiB"},
      {1023 * kPiB, "1023 PiB"},
      {kPiB * 1024, "1024 PiB"},  // no larger unit
      {INT64_MAX, "8192 PiB"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_for_people(c.bytes), c.shown);
  }
}

// The progress line's text takes its sizes, the rate among them.
TEST(SizeForPeople, TheProgressTextRoundsAlike) {
  BatchProgress progress;
  progress.files_done = 3;
  progress.files_found = 4;
  progress.bytes_done = kGiB - 1;
  progress.bytes_found = 2 * kGiB;
  EXPECT_EQ(progress_text(progress, 1.0),
            "3 of 4 files, 1.0 GiB of 2.0 GiB, 1.0 GiB/s");
  EXPECT_EQ(progress_text(progress, 0.0), "3 of 4 files, 1.0 GiB of 2.0 GiB");
  progress.walking = true;
  EXPECT_EQ(progress_text(progress, 1.0), "4 files found");
}

// What a command line asks for, read as dorv_dec_batch reads it. POSIX
// names are bytes; on Windows the arguments are wide, and these ASCII ones
// read alike.
struct OptionCase {
  std::vector<std::string> args;  // after the program's name
  std::string error;              // "" for a run
  int jobs = 0;
  std::vector<std::string> extensions;
  bool dry_run = false;
  bool hidden = false;
  std::vector<std::string> names;
};

const OptionCase kOptionCases[] = {
    {{"1", "a"}, "", 0, {}, false, false, {"a"}},
    {{"-j", "4", "1", "a"}, "", 4, {}, false, false, {"a"}},
    {{"-j4", "1", "a"}, "", 4, {}, false, false, {"a"}},
    {{"--jobs", "2", "1", "a"}, "", 2, {}, false, false, {"a"}},
    {{"--jobs=3", "1", "a"}, "", 3, {}, false, false, {"a"}},
    {{"--jo=3", "1", "a"}, "", 3, {}, false, false, {"a"}},
    {{"-nj2", "1", "a"}, "", 2, {}, true, false, {"a"}},
    {{"1", "a", "--hidden", "-e", ".dat", "-ebin"},
     "",
     0,
     {"dat", "bin"},
     false,
     true,
     {"a"}},
    {{"--", "-1", "-n"}, "", 0, {}, false, false, {"-n"}},
    {{"1", "-"}, "", 0, {}, false, false, {"-"}},
    {{"-e", ".", "1", "a"},
     "dorv_dec_batch: invalid extension: '.'\n",
     0,
     {},
     false,
     false,
     {}},
    {{"-j", "0", "1", "a"},
     "dorv_dec_batch: invalid number of jobs: '0'\n",
     0,
     {},
     false,
     false,
     {}},
    {{"-q", "1", "a"},
     "dorv_dec_batch: invalid option -- 'q'\n",
     0,
     {},
     false,
     false,
     {}},
    {{"--h", "1", "a"},
     "dorv_dec_batch: option '--h' is ambiguous\n",
     0,
     {},
     false,
     false,
     {}},
    {{"1", "a", "-j"},
     "dorv_dec_batch: option requires an argument -- 'j'\n",
     0,
     {},
     false,
     false,
     {}},
    {{"x", "a"},
     "dorv_dec_batch: invalid mode number: 'x'\n",
     0,
     {},
     false,
     false,
     {}},
    {{"1"},
     "dorv_dec_batch: missing file operand after the mode '1'\n",
     0,
     {},
     false,
     false,
     {}},
};

TEST(BatchOptions, EachCommandLineAsksForWhatATableSays) {
  for (const OptionCase& c : kOptionCases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    std::vector<std::basic_string<NativeChar>> words = {{'d'}};
    for (const std::string& arg : c.args)
      words.emplace_back(arg.begin(), arg.end());
    std::vector<const NativeChar*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    BatchOptions options;
    const std::string error = parse_batch_options(static_cast<int>(argv.size()),
                                                  argv.data(), &options);
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(options.request.jobs, c.jobs);
    EXPECT_EQ(options.request.dry_run, c.dry_run);
    EXPECT_EQ(options.request.rules.hidden, c.hidden);
    std::vector<std::string> extensions;
    for (const auto& extension : options.request.rules.extensions)
      extensions.emplace_back(extension.begin(), extension.end());
    EXPECT_EQ(extensions, c.extensions);
    std::vector<std::string> names;
    for (const auto& name : options.request.names)
      names.push_back(name.string());
    EXPECT_EQ(names, c.names);
  }
}

// A name has an extension only after a dot of its own: ".olddat" is not
// ".dat", nor is a name that is the extension alone.
TEST(NameMatch, AnExtensionFollowsADot) {
  const struct {
    const char* name;
    bool matches;
  } cases[] = {{"a.dat", true},  {"a.b.dat", true}, {"x.olddat", false},
               {"dat", false},   {".dat", true},    {"a.dat.gz", false},
               {"a.dat.", false}};
  const std::filesystem::path::string_type dat = {'d', 'a', 't'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_extension(c.name, dat), c.matches);
  }
}

// The budget is half of what may be used; the default jobs are the
// processors, fewer where the largest files would not fit it together.
TEST(MemoryBudget, TheDefaultsFollowTheirSums) {
  EXPECT_EQ(default_budget(-1), kFallbackBudget);
  EXPECT_EQ(default_budget(1000), 500);
  EXPECT_EQ(default_budget(1), 1);
  const struct {
    int processors;
    std::int64_t budget;
    std::vector<std::int64_t> sizes;
    int jobs;
  } cases[] = {
      {4, 100, {10, 10, 10, 10, 10}, 4},
      {4, 100, {60, 50, 10}, 1},   // the two largest do not fit together
      {4, 99, {40, 50, 10}, 2},    // the largest two fit, not three
      {8, 100, {200}, 1},          // larger than the budget: alone
      {8, 100, {}, 1},             // no files, still one
      {2, 1000, {1, 1, 1, 1}, 2},  // no more than the processors
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_jobs(c.processors, c.budget, c.sizes), c.jobs);
  }
}

// A request larger than the whole budget is granted once nothing else is
// taken, and waits until then.
TEST(MemoryBudget, AFileLargerThanTheBudgetRunsAlone) {
  MemoryBudget budget(100);
  const auto never = [] { return false; };
  ASSERT_TRUE(budget.take(60, never));
  bool granted = false;
  std::thread big([&] {
    granted = budget.take(500, never);
    budget.give_back(500);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  budget.give_back(60);
  big.join();
  EXPECT_TRUE(granted);
  // And a caller that gives up is told so, holding nothing.
  ASSERT_TRUE(budget.take(100, never));
  EXPECT_FALSE(budget.take(1, [] { return true; }));
  budget.give_back(100);
}

}  // namespace
