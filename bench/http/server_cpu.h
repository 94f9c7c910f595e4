// The CPU time a local server's worker processes have used, for benchmarks
// that must show whether the server or the client held a run back: the
// children of the process whose id the server's pid file holds, read from
// /proc (the scheduler's run time, in nanoseconds, of every thread of each
// worker). Linux only; a figure of 0 means the workers could not be read.
#ifndef QUENDAL_BENCH_HTTP_SERVER_CPU_H
#define QUENDAL_BENCH_HTTP_SERVER_CPU_H

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace qdbench {

// The ids of the children of process `pid`.
inline std::vector<std::string> ChildProcesses(const std::string& pid) {
  std::vector<std::string> out;
  std::ifstream in("/proc/" + pid + "/task/" + pid + "/children");
  std::string child;
  while (in >> child) out.push_back(child);
  return out;
}

// The run time of every thread of process `pid`, in seconds.
inline double ProcessRunSeconds(const std::string& pid) {
  double total = 0;
  const std::string tasks = "/proc/" + pid + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  closedir(dir);
  return total;
}

// The CPU seconds the workers of the server whose master's id is in
// `pid_file` have run so far (0 when the file or the workers cannot be
// read). Differences of two calls give a run's share.
inline double ServerWorkersCpuSeconds(const std::string& pid_file) {
  std::ifstream in(pid_file);
  std::string master;
  if (!(in >> master)) return 0;
  double total = 0;
  for (const std::string& worker : ChildProcesses(master)) total += ProcessRunSeconds(worker);
  return total;
}

}  // namespace qdbench

#endif  // QUENDAL_BENCH_HTTP_SERVER_CPU_H
