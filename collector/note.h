// The collector's diagnostics: one line on standard error after the
// program's name. Every room of the collector may call it; it calls nothing.
// The token is never handed to it.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace collector {

inline void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void note(const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  fprintf(stderr, "vorlan-collector: %s\n", msg);
}

}  // namespace collector
