#pragma once
// Starts the emulator program (velqor-emulator) for a test and stops it at the end: fork/exec, wait
// for its "ready" line, SIGTERM (then SIGKILL) when done. The bus folder of its HID tokens is a fresh
// temporary folder, exported as VELQOR_HIDBUS_DIR to the test process so that hidapi calls (through
// the virtual bus library) see the tokens.
// Its cards in vpcd readers count as inserted once the test bed's pcscd reports each of them
// present, and as taken out once pcscd reports their readers empty (tests/testbed/ReaderState.h):
// start() and stop() wait for that, so a test that stops one program and starts the next on the
// same reader never meets the card of the one before.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

class EmulatorProcess {
 public:
  struct Credential {
    std::string serial;
    std::vector<uint8_t> id;
    std::vector<uint8_t> publicKeyDer;
  };

  struct Chip {
    std::string serial;  // as printed: the text, or hexadecimal digits for a binary serial
    uint16_t port = 0;
  };

  // `arguments` are the program's options without --bus, which the helper adds.
  EmulatorProcess(std::string executable, std::vector<std::string> arguments);
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // True once the program said "ready" (within the time-out) and pcscd reports a card in each of
  // its vpcd readers (within 20 s more); false when it ended, stayed silent, or pcscd did not see a
  // card (the reason is then the last line of output()).
  bool start(int timeoutMs = 20000);
  // SIGTERM, then SIGKILL after the grace time, then waits for pcscd to report each of its vpcd
  // readers empty; answers the exit status (waitpid form), -1 when nothing ran.
  int stop(int graceMs = 10000);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::string& busFolder() const { return busFolder_; }
  // Lines the program printed before "ready".
  const std::vector<std::string>& output() const { return output_; }
  // The keys it made, in the order printed.
  const std::vector<Credential>& credentials() const { return credentials_; }
  std::vector<Credential> credentialsOf(const std::string& serial) const;
  // The virtual chips it serves ("chip <serial> vpcd <port>"), in the order printed.
  const std::vector<Chip>& chips() const { return chips_; }
  // The vpcd ports of its cards, tokens and chips ("token|chip <serial> vpcd <port>").
  const std::vector<uint16_t>& vpcdPorts() const { return vpcdPorts_; }

 private:
  bool readUntilReady(int fd, int timeoutMs);
  void parseLine(const std::string& line);
  bool waitForCards(int timeoutMs);
  void waitForEmptyReaders();

  std::string executable_;
  std::vector<std::string> arguments_;
  std::string busFolder_;
  pid_t pid_ = -1;
  std::vector<std::string> output_;
  std::vector<Credential> credentials_;
  std::vector<Chip> chips_;
  std::vector<uint16_t> vpcdPorts_;
};

}  // namespace testbed
