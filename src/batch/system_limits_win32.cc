// What Windows lets a process use: the physical memory, the memory limits
// of the job object it runs in (as containers and some launchers set), and
// the processors of its affinity mask.
#include <windows.h>

#include <bit>

#include "system_limits.h"

namespace {

std::int64_t as_limit(ULONGLONG value) {
  return value > static_cast<ULONGLONG>(INT64_MAX)
             ? -1
             : static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t usable_memory() {
  std::int64_t lowest = -1;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    lower_to(as_limit(status.ullTotalPhys), &lowest);
    lower_to(as_limit(status.ullTotalVirtual), &lowest);
  }
  // The job object of this process, if any (a null handle asks for it).
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation,
                                &job, sizeof job, nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0)
      lower_to(as_limit(job.ProcessMemoryLimit), &lowest);
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0)
      lower_to(as_limit(job.JobMemoryLimit), &lowest);
  }
  return lowest;
}

int usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) &&
      process != 0)
    return std::popcount(static_cast<std::uint64_t>(process));
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0
             ? static_cast<int>(info.dwNumberOfProcessors)
             : 1;
}
