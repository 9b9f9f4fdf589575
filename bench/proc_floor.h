// The system-call floor of a /proc scan: what any process monitor must at
// least do for taskwatch's figures, with no parsing at all. It walks /proc
// once, reads /proc/meminfo once, and for every process opens, reads and
// closes stat, /proc/uptime, status and io, with the same calls and buffer
// sizes as taskwatch.
#pragma once

namespace bench {

// One scan below `proc_root`; the number of processes it walked.
long floor_scan(const char *proc_root = "/proc");

}  // namespace bench
