// dorv_dec_batch's memory budget as the real program finds and keeps it:
// the budget that --help shows ("The budget here: ..."), half the lowest
// memory limit of the cgroups it runs in, read from the right file, from
// every group above its own and through the mounts that hold its group
// alone; and a file larger than the whole budget, decoded alone rather than
// waited on for ever. Linux.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr std::uint8_t kKey1 = 0x3C;  // mode 1
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

fs::path batch_path() { return tool_path().parent_path() / "dorv_dec_batch"; }

RunResult run_batch(const std::vector<fs::path>& args,
                    RunOptions options = {}) {
  options.program = batch_path();
  return run_tool(args, options);
}

// The budget that the --help text |help| shows, or "(none)".
std::string budget_shown(const std::string& help) {
  const std::string lead = "The budget here: ";
  const std::size_t at = help.find(lead);
  const std::size_t end =
      at == std::string::npos ? at : help.find(".\n", at + lead.size());
  if (end == std::string::npos) return "(none)";
  return help.substr(at + lead.size(), end - at - lead.size());
}

// Checks that |help| is a whole run of --help that shows a budget of
// |budget|.
void expect_budget(const RunResult& help, const std::string& budget) {
  EXPECT_FALSE(help.timed_out);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(budget_shown(help.out), budget);
}

// A budget of 128 MiB (a group limited to 256 MiB), and a file of 160 MiB
// beside a small one: the large one cannot share the budget with anything,
// so it waits until nothing else is in flight and then runs alone. The
// group holds it, the program and the small file. A file never let in would
// keep the run going until the test's timeout.
TEST(MemoryBudget, AFileLargerThanTheWholeBudgetIsDecodedAlone) {
  const MemoryCgroup group;
  if (group.path().empty()) GTEST_SKIP() << group.why_not();
  ASSERT_TRUE(group.limit_to(256 * kMiB));
  expect_budget(run_batch({"--help"}, group.inside({})), "128 MiB");

  const TempDir dir(fs::current_path());
  fs::create_directory(dir / "tree");
  const std::string large = every_byte_value(160 * kMiB, 7);
  const std::string small = every_byte_value(1000, 9);
  write_file(dir / "tree/large.dat", large);
  write_file(dir / "tree/small.dat", small);
  RunOptions options;
  options.timeout_seconds = 120;
  const RunResult result =
      run_batch({"-j", "2", "1", dir / "tree"}, group.inside(options));
  ASSERT_FALSE(result.timed_out)
      << "still running after " << options.timeout_seconds
      << " s: " << result.out;
  EXPECT_EQ(result.out, "2 decoded, 0 not decoded.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(read_file(dir / "tree/large.dat") == xored(large, kKey1));
  EXPECT_EQ(read_file(dir / "tree/small.dat"), xored(small, kKey1));
}

// A chain of groups made inside one another, the program run in the
// innermost; each group's limit in MiB, outermost first, 0 for none.
struct ChainCase {
  const char* what;
  std::vector<int> limits;
  const char* budget;
};

const ChainCase kChainCases[] = {
    {"a limit on the parent alone", {512, 0}, "256 MiB"},
    {"the parent's limit below its own", {512, 2048}, "256 MiB"},
    {"a limit two groups up alone", {512, 0, 0}, "256 MiB"},
};

// The groups of a chain, taken away innermost first.
struct GroupChain {
  std::vector<std::unique_ptr<MemoryCgroup>> groups;
  ~GroupChain() {
    while (!groups.empty()) groups.pop_back();
  }
};

// A group's limit binds every group below it, whose own files do not show
// it: the walk must go up from the program's group to the top.
TEST(MemoryBudget, TheLimitOfAGroupAboveTheProgramsOwnSetsTheBudget) {
  for (const ChainCase& test : kChainCases) {
    SCOPED_TRACE(test.what);
    GroupChain chain;
    chain.groups.push_back(std::make_unique<MemoryCgroup>());
    if (chain.groups.back()->path().empty())
      GTEST_SKIP() << chain.groups.back()->why_not();
    for (std::size_t i = 1; i < test.limits.size(); ++i) {
      chain.groups.push_back(std::make_unique<MemoryCgroup>(
          *chain.groups.back(), "level" + std::to_string(i)));
      ASSERT_FALSE(chain.groups.back()->path().empty())
          << chain.groups.back()->why_not();
    }
    for (std::size_t i = 0; i < test.limits.size(); ++i) {
      if (test.limits[i] != 0) {
        ASSERT_TRUE(chain.groups[i]->limit_to(test.limits[i] * kMiB));
      }
    }
    expect_budget(run_batch({"--help"}, chain.groups.back()->inside({})),
                  test.budget);
  }
}

// A cgroup file system may be mounted at another group's folder too (a
// container's runtime binds a group of its own there): its root in
// mountinfo is that group. A mount whose root is "/P/pre" holds "/P/pre/x",
// not the program's group "/P/prefix", whose name merely starts alike, and
// must be passed over, leaving the budget to the group's own limit.
TEST(MemoryBudget, AMountOfAGroupWhoseNameStartsAsItsOwnIsPassedOver) {
  std::string why = why_no_private_mounts();
  const MemoryCgroup parent;
  if (why.empty() && parent.path().empty()) why = parent.why_not();
  if (!why.empty()) GTEST_SKIP() << why;
  const MemoryCgroup other(parent, "pre");
  const MemoryCgroup own(parent, "prefix");
  ASSERT_FALSE(other.path().empty()) << other.why_not();
  ASSERT_FALSE(own.path().empty()) << own.why_not();
  ASSERT_TRUE(other.limit_to(64 * kMiB));
  ASSERT_TRUE(own.limit_to(256 * kMiB));
  const TempDir dir;
  fs::create_directory(dir / "bound");
  RunOptions options;
  options.prefix = {"unshare", "-m", "sh", "-c",
                    "mount --make-rprivate / && "
                    "mount --bind \"$OTHER\" \"$POINT\" && exec \"$0\" \"$@\""};
  options.environment = {"OTHER=" + other.path().string(),
                         "POINT=" + (dir / "bound").string()};
  expect_budget(run_batch({"--help"}, own.inside(options)), "128 MiB");
}

// Under cgroup version 2 the limit is memory.max; memory.high only slows a
// group down past it. A machine whose memory controller is version 1's has
// no version 2 group with these files, and a controller serves one
// hierarchy at a time, so the run gets a hierarchy of its own in a private
// mount namespace: every cgroup file system there unmounted, so that no
// other limit counts, a cgroup2 file system mounted in a scratch folder, and
// over it a tmpfs holding, at the program's own group, the files that a
// version 2 group with the memory controller shows: memory.max 256 MiB,
// memory.high 64 MiB. The program finds the cgroup2 mount in its
// mountinfo and its group in /proc/self/cgroup as on any such system.
TEST(MemoryBudget, UnderCgroupVersion2TheLimitIsMemoryMaxNotMemoryHigh) {
  if (const std::string why = why_no_private_mounts(); !why.empty())
    GTEST_SKIP() << why;
  const TempDir dir;
  fs::create_directory(dir / "cgroup2");
  RunOptions options;
  options.prefix = {"unshare", "-m", "sh", "-c",
                    "set -e\n"
                    "mount --make-rprivate /\n"
                    "findmnt -rn -t cgroup,cgroup2 -o TARGET | sort -r |\n"
                    "  while read -r target; do umount -l \"$target\"; done\n"
                    "mount -t cgroup2 cgroup2 \"$POINT\"\n"
                    "mount -t tmpfs tmpfs \"$POINT\"\n"
                    "group=$POINT$(sed -n 's/^0:://p' /proc/self/cgroup)\n"
                    "mkdir -p \"$group\"\n"
                    "echo 268435456 >\"$group/memory.max\"\n"
                    "echo 67108864 >\"$group/memory.high\"\n"
                    "exec \"$0\" \"$@\""};
  options.environment = {"POINT=" + (dir / "cgroup2").string()};
  expect_budget(run_batch({"--help"}, options), "128 MiB");
}

}  // namespace
