// The token tour on the card path: a chip behind a PC/SC reader, asked through the exported
// interface with a handler that holds only the card interface (the test bed's USB-family reader
// names a token by its name alone, so the library's own handler would always take the USB path
// there). Lists the chip, shows its information, logs in, lists its key pairs and signs a SHA-256
// hash with the first, which OpenSSL checks.
//
//   velqor-card-tour [user password]   (a delivered token opens with "794013")
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "demo/CardPathHandler.h"

int main(int argc, char** argv) {
  const std::string password = argc > 1 ? argv[1] : "794013";
  std::printf("VelqorDSC card tour\n");
  tour::CardPathHandler cardPath;
  PKSC11Handler& handler = cardPath.get();
  std::vector<std::string> serials;
  for (int i = 0; i < 100 && serials.empty(); ++i) {  // pcscd sees a new card on its next poll
    serials = velqor_getConnectedDeviceList(false, &handler);
    if (serials.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!tour::step("list the chips", !serials.empty(), std::to_string(serials.size()) + " connected")) return 1;
  bool ok = true;
  for (const std::string& serial : serials) ok = tour::tourOf(serial, password, &handler) && ok;
  std::printf("%s\n", ok ? "Card tour OK" : "Card tour FAILED");
  return ok ? 0 : 1;
}
