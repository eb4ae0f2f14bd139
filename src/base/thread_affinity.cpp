/*
 * Ends the process with the offending call's file, line and function on stderr.
 */
#include "base/thread_affinity.h"

#include <cstdio>
#include <cstdlib>

namespace velorine::base {

void affinityViolated(const CallSite& where) {
  std::fprintf(stderr, "%s:%d: %s ran off its queue\n", where.file, where.line, where.function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velorine::base
