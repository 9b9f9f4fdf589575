// What the taskwatch tests put between the plug-in and the kernel: openat(),
// getdents64() and geteuid() are interposed in the test programs. Without an armed hook
// they pass straight through.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace tw {

// Runs `hook` once, right before the next open of a file named `leaf` (the
// last part of the path): the moment between two opens of one process.
void before_open(const std::string &leaf, std::function<void()> hook);
// Every open of a file named `leaf` fails with `err` until the hooks are
// cleared.
void fail_open(const std::string &leaf, int err);
// Counts the opens of files named `leaf` from now on (a hook of the two
// above counts them too); opens_of() tells how many there were.
void count_opens(const std::string &leaf);
int opens_of(const std::string &leaf);
// Runs `hook` before every getdents64() call, with the path of the
// directory read. It answers 0 to let the call go through, an errno to make
// it fail with it, or -1 to end the list there (the call returns 0).
void on_getdents(std::function<int(const std::string &dir)> hook);
// What geteuid() answers; nullopt: the real one.
void fake_euid(std::optional<uid_t> uid);
void clear_proc_hooks();

// The file descriptors this process holds.
int open_fds();

}  // namespace tw
