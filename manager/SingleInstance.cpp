/*
 * Claim picks the runtime folder, derives the lock and socket paths from the name and takes the
 * lock. The first holder then calls startListening; any later start calls signalExisting. Both
 * depend on the paths claim sets. stop, also run by the destructor, closes the listener and
 * releases the lock.
 */
#include "manager/SingleInstance.h"

#include "common/Logging.h"
#include "platform/single_instance/RuntimeFolder.h"

SingleInstance::SingleInstance(std::string name, std::string folder)
    : name_(std::move(name)), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() { stop(); }

SingleInstance::Outcome SingleInstance::claim() {
  std::string error;
  // A folder given explicitly must pass ensurePrivateFolder; otherwise it becomes empty and the
  // claim is Unavailable.
  std::string folder =
      folder_.empty() ? platform::single_instance::runtimeFolder(error)
                      : (platform::single_instance::ensurePrivateFolder(folder_, error) ? folder_ : std::string());
  if (folder.empty()) {
    logError("Single instance: " + error);
    return Outcome::Unavailable;
  }
  // Name N in folder F gives F/N_Mutex and F/N_Pipe.
  lockPath_ = folder + "/" + name_ + "_Mutex";
  socketPath_ = folder + "/" + name_ + "_Pipe";
  switch (lock_.acquire(lockPath_, error)) {
    case platform::single_instance::InstanceLock::Result::Acquired:
      return Outcome::First;
    case platform::single_instance::InstanceLock::Result::HeldElsewhere:
      return Outcome::Another;
    default:
      logError("Single instance: " + error);
      return Outcome::Unavailable;
  }
}

void SingleInstance::signalExisting() {
  // Before a claim sets the path, nothing is sent.
  if (!socketPath_.empty()) platform::local_pipe::sendActivate(socketPath_);
}

bool SingleInstance::startListening() {
  // Only the lock holder listens.
  if (!lock_.held()) return false;
  std::string error;
  if (!listener_.start(socketPath_, [this] {
        // Read at each activation, so the handler may be set before or after the listener starts.
        if (onActivate_) onActivate_();
      }, error)) {
    logError("Single instance: " + error);
    return false;
  }
  return true;
}

void SingleInstance::stop() {
  listener_.stop();
  lock_.release();
}
