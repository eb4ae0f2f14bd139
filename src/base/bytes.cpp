#include "base/bytes.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace velorine::base {

Bytes secureRandomBytes(std::size_t count) {
  Bytes out(count);
  if (count > INT_MAX || RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random generator failed");
  }
  return out;
}

}  // namespace velorine::base
