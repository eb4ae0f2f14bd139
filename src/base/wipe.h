#pragma once

// Overwriting memory that held a secret (a password on its way to the lock screen), so that it does not
// linger in freed heap blocks or on the stack after its owner is done with it. The writes are ones the
// compiler may not drop as dead stores.

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

namespace velorine::base {

void wipe(void* data, std::size_t size);

// Overwrites all of the string's storage, its unused capacity included, and leaves it empty.
void wipe(std::string& text);

// Overwrites the elements and leaves the vector empty; its storage is kept (and zeroed).
template <class T>
  requires std::is_trivially_copyable_v<T>
void wipe(std::vector<T>& values) {
  if (!values.empty()) wipe(values.data(), values.size() * sizeof(T));
  values.clear();
}

}  // namespace velorine::base
