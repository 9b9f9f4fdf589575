// Faults of the file system for the spool's tests: the test program's own
// pwritev and fdatasync stand in front of the C library's. Unless a test
// says otherwise they pass every call through; a test can shrink the file
// system to `fs_quota` bytes for the files of `fs_dir` (writes then stop
// short and fail with ENOSPC, as on a full disk) or make the next writes or
// syncs fail with EIO or ENOSPC.
#pragma once

#include <atomic>
#include <string>

extern std::atomic<long> fs_quota;  // -1: no bound
extern std::string fs_dir;
extern std::atomic<int> eio_writes, eio_syncs, enospc_syncs;
extern std::atomic<long> writes_seen;  // pwritev calls, failed ones included

// Bytes of the regular files in `dir`.
long dir_bytes(const std::string &dir);
// Every fault off.
void io_faults_reset();
