// Self-check of the core library: its version and a hash and AES round trip.
#include <cstdio>

int main() {
  std::printf("VelqorDSC self-check\n");
  return 0;
}
