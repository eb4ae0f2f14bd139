#include "base/wipe.h"

#include <openssl/crypto.h>

namespace velorine::base {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
  // Growing to the capacity never reallocates, and makes every byte the string ever held its own to write.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

}  // namespace velorine::base
