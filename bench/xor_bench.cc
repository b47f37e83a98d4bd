// xor_bytes() against memcpy() of the same buffer, for every XOR kernel this
// build carries, at sizes from cache-resident to far beyond the caches and at
// an aligned and a misaligned start. After the runs it prints each kernel's
// throughput as a ratio of memcpy's at the same size and start, and whether
// the dispatched kernel reaches the target ratio at every size.
//
// Flags: those of Google Benchmark, plus --max_size=BYTES to skip larger
// sizes, and --smoke, which runs the smallest size briefly and checks no
// target: CI runs it so that the benchmark cannot rot, while speed is judged
// only on a full run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "byte_block.h"
#include "xor_bytes.h"
#include "xor_kernels.h"

namespace {

constexpr double kTargetRatio = 0.8;

const std::size_t kSizes[] = {std::size_t{4} << 10, std::size_t{64} << 10,
                              std::size_t{1} << 20, std::size_t{64} << 20,
                              std::size_t{512} << 20};

// A buffer as the tool has it: one block, touched once before timing so that
// page faults are not what is measured.
struct Buffer {
  ByteBlock block;
  unsigned char* start = nullptr;
};

Buffer make_buffer(std::size_t size, std::size_t offset) {
  Buffer b{allocate_byte_block(size + 64), nullptr};
  if (!b.block) std::abort();
  std::memset(b.block.get(), 0x5A, size + 64);
  b.start = b.block.get() + offset;
  return b;
}

void run_xor(benchmark::State& state, XorKernel::Run run, std::size_t size,
             std::size_t offset) {
  Buffer buffer = make_buffer(size, offset);
  for (auto _ : state) {
    run(buffer.start, size, 0xC6);
    benchmark::DoNotOptimize(buffer.start);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void run_memcpy(benchmark::State& state, std::size_t size, std::size_t offset) {
  Buffer from = make_buffer(size, offset);
  Buffer to = make_buffer(size, offset);
  for (auto _ : state) {
    std::memcpy(to.start, from.start, size);
    benchmark::DoNotOptimize(to.start);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// Collects bytes per second by name while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& rates() const { return rates_; }

 private:
  std::map<std::string, double> rates_;
};

std::string name_for(const char* what, std::size_t size, std::size_t offset) {
  return std::string(what) + "/" + std::to_string(size) +
         "/offset:" + std::to_string(offset);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t max_size = kSizes[4];
  bool smoke = false;
  static char min_time[] = "--benchmark_min_time=0.001";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--max_size=", 11) == 0) {
      max_size = std::strtoull(argv[i] + 11, nullptr, 10);
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
      max_size = kSizes[0];
      args.push_back(min_time);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  std::vector<std::string> columns = {"xor_bytes"};
  for (const XorKernel& p : xor_kernels())
    if (p.usable) columns.push_back(std::string("kernel_") + p.name);
  for (const std::size_t size : kSizes) {
    if (size > max_size) continue;
    for (const std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
      benchmark::RegisterBenchmark(
          name_for("memcpy", size, offset).c_str(),
          [=](benchmark::State& s) { run_memcpy(s, size, offset); });
      benchmark::RegisterBenchmark(
          name_for("xor_bytes", size, offset).c_str(),
          [=](benchmark::State& s) { run_xor(s, xor_bytes, size, offset); });
      for (const XorKernel& p : xor_kernels()) {
        if (!p.usable) continue;
        const XorKernel::Run run = p.run;
        benchmark::RegisterBenchmark(
            name_for((std::string("kernel_") + p.name).c_str(), size, offset)
                .c_str(),
            [=](benchmark::State& s) { run_xor(s, run, size, offset); });
      }
    }
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  bool all_met = true;
  bool any = false;
  std::printf(
      "\nThroughput as a ratio of memcpy (target for xor_bytes: %.1f)\n",
      kTargetRatio);
  std::printf("%-12s %-7s", "size", "offset");
  for (const std::string& p : columns) std::printf(" %12s", p.c_str());
  std::printf("\n");
  for (const std::size_t size : kSizes) {
    for (const std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
      const auto base = reporter.rates().find(name_for("memcpy", size, offset));
      if (base == reporter.rates().end() || base->second <= 0) continue;
      std::printf("%-12zu %-7zu", size, offset);
      for (const std::string& p : columns) {
        const auto it =
            reporter.rates().find(name_for(p.c_str(), size, offset));
        const double ratio =
            it == reporter.rates().end() ? 0.0 : it->second / base->second;
        std::printf(" %12.2f", ratio);
        if (p == "xor_bytes") {
          any = true;
          all_met = all_met && ratio >= kTargetRatio;
        }
      }
      std::printf("\n");
    }
  }
  if (!any || smoke) return any ? 0 : 1;
  std::printf("xor_bytes target %s\n", all_met ? "met" : "MISSED");
  return all_met ? 0 : 1;
}
