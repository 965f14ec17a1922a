// The emulator program's control FIFO: a thread reads "unplug SERIAL", "plug SERIAL",
// "fault SERIAL SPEC" and "clear-faults SERIAL" lines and hands them on. The FIFO is made by the program and removed when the channel closes.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace velqor::emulator::program {

class ControlChannel {
 public:
  // (verb, serial, the rest of the line) for each line; answers whether the command was carried out.
  using Command =
      std::function<bool(const std::string& verb, const std::string& serial, const std::string& argument)>;
  ControlChannel() = default;
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  bool open(const std::string& path, Command command, std::string& error);
  void close();

 private:
  void loop();

  std::string path_;
  Command command_;
  int fifo_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace velqor::emulator::program
