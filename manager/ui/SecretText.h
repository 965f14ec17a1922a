#pragma once
// Overwrites a string holding a secret before it is emptied.
#include <algorithm>
#include <string>

namespace manager::ui {

inline void wipeString(std::string& secret) {
  volatile char* bytes = secret.empty() ? nullptr : &secret[0];
  for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace manager::ui
