#include "base/bytes.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace velorine::base {

Bytes secureRandomBytes(std::size_t count) {
  Bytes out(count);
  if (count > INT_MAX || RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    // A key, challenge or identifier made from anything but fresh random bytes would be guessable, and no
    // caller has a safe way on without them: stop here.
    std::fprintf(stderr, "velorine: the secure random generator failed; stopping\n");
    std::fflush(stderr);
    std::abort();
  }
  return out;
}

}  // namespace velorine::base
