// bench-proc-floor: the system-call floor of a /proc scan on its own (see
// proc_floor.h). Prints the CPU time per process of the median scan.
//
//   bench-proc-floor [--scans N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "proc_floor.h"

int main(int argc, char **argv) {
  int scans = 20;
  if (argc == 3 && std::string(argv[1]) == "--scans") scans = std::max(1, atoi(argv[2]));
  else if (argc != 1) {
    fprintf(stderr, "usage: %s [--scans N]\n", argv[0]);
    return 2;
  }
  std::vector<double> per_process;
  long processes = 0;
  for (int i = 0; i < scans; ++i) {
    long t0 = bench::thread_cpu_us();
    processes = bench::floor_scan();
    long t1 = bench::thread_cpu_us();
    if (processes <= 0) {
      fprintf(stderr, "bench-proc-floor: cannot scan /proc\n");
      return 1;
    }
    per_process.push_back(static_cast<double>(t1 - t0) / static_cast<double>(processes));
  }
  std::sort(per_process.begin(), per_process.end());
  printf("floor: %.2f us CPU per process (%ld processes, median of %d scans)\n", per_process[per_process.size() / 2],
         processes, scans);
  return 0;
}
