// VelqorDSCApplication: the token manager. It runs once per user in the notification area, watches
// tokens, keeps the user's certificate store in step and starts the outside signer.
#include <FL/Fl.H>
#include <unistd.h>

#include <cstdio>

#include "common/Logging.h"
#include "common/Utils.h"
#include "manager/CoreApi.h"
#include "manager/DeviceEvents.h"
#include "manager/DeviceWatcher.h"
#include "manager/DisplaySettings.h"
#include "manager/SignerLauncher.h"
#include "manager/SingleInstance.h"
#include "manager/UiTaskQueue.h"
#include "manager/VelqorSystemTray.h"
#include "manager/FingerprintCore.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/window/TokenManagerPort.h"
#include "platform/cert_store/CertStore.h"
#include "platform/tray/TrayIcon.h"

namespace {

const char* const kTooltip = "Velqor Token Manager";

// Everything the program builds lives until the process ends; Quit ends it without running static
// destructors while other threads still run.
struct Program {
  // A reference to the process-wide queue, not a queue of its own. The tray and the window's
  // dependencies are given this same queue.
  UiTaskQueue& queue = UiTaskQueue::instance();
  SingleInstance single;
  platform::tray::TrayIcon icon;
  std::unique_ptr<CoreApi> core = makeCoreLibraryApi();
  // The user's "MY" certificate store, opened once and shared by the window and the device events.
  platform::cert_store::CertStore store{platform::cert_store::CertStore::userStoreFolder("MY")};
  SignerLauncher signer;
  std::unique_ptr<VelqorSystemTray> tray;
  std::unique_ptr<DeviceEvents> events;
  std::unique_ptr<DeviceWatcher> watcher;

  explicit Program(const std::string& name) : single(name) {}

  // The watcher stops producing events first, then the core is closed and waited on, then the
  // single-instance listener stops. Output is flushed by hand because _exit skips stdio flushing
  // and destructors.
  [[noreturn]] void quit() {
    logDebug("Quit");
    if (watcher) watcher->stop();
    CoreGate::instance().closeAndWait();  // a window worker inside the core finishes first
    single.stop();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
};

VelqorSystemTray::Shell shellOf(Program& program) {
  VelqorSystemTray::Shell shell;
  shell.showBalloon = [&program](const std::string& title, const std::string& message) {
    program.icon.showBalloon(title, message);
  };
  shell.workArea = [](int& width, int& height) {
    int x = 0, y = 0;
    // Only the work area of screen 0 is reported; x and y are discarded.
    Fl::screen_work_area(x, y, width, height, 0);
  };
  return shell;
}

// The fingerprint management, a dialog of its own that the window opens modally.
manager::window::WindowServices windowServices() {
  manager::window::WindowServices services;
  // Each call builds a new dialog with its own fingerprint core and returns the dialog's modal
  // result.
  services.manageFingerprints = [](const std::string& serial, float scaleX, float scaleY) {
    manager::ui::FingerPrintManagementDialog dialog(serial, scaleX, scaleY, makeCoreLibraryFingerprints());
    return dialog.showModal();
  };
  return services;
}

WindowFactories windowFactories(Program& program) {
  WindowFactories factories;
  factories.confirm = manager::ui::makeCustomConfirmPrompt;
  // The dependencies refer to the program's core, queue and store, which live until the process
  // ends.
  manager::window::TokenManager::Dependencies dependencies{*program.core, program.queue, &program.store,
                                                           windowServices()};
  factories.tokenManager = manager::window::tokenManagerFactory(dependencies);
  return factories;
}

}  // namespace

int main() {
  applyDisplaySettings();
  Utils utils;
  // The instance name includes the user name, so each user gets a separate instance.
  std::string name = utils.getUserName() + "Velqor DSC Application Running";
  auto* program = new Program(name);  // never destroyed: see Program

  SingleInstance::Outcome outcome = program->single.claim();
  // A second instance only asks the first one to open its window, then leaves through _exit
  // without building anything else.
  if (outcome == SingleInstance::Outcome::Another) {
    program->single.signalExisting();
    logDebug("Another instance detected, signalled it");
    logDebug("Application already running");
    std::fflush(stdout);
    ::_exit(0);
  }
  logDebug("VelqorSystemTray app not running \xE2\x80\x94 first instance");
  // The queue is hooked into FLTK before the tray or the activation signal can post to it.
  program->queue.attachToFltk();
  program->tray = std::make_unique<VelqorSystemTray>(program->queue, windowFactories(*program), shellOf(*program));
  // The handler only posts, so openTokenManagement runs on the FLTK thread whichever thread
  // delivers the signal.
  program->single.setOnActivate([program] {
    program->queue.post([program] {
      logDebug("Another instance signal received");
      program->tray->openTokenManagement();
    });
  });
  // Any outcome other than First carries on without listening for later instances.
  if (outcome == SingleInstance::Outcome::First) program->single.startListening();

  program->icon.create(kTooltip);
  program->icon.setOnDoubleClick([program] { program->tray->openTokenManagement(); });
  program->icon.setOnOpen([program] { program->tray->openTokenManagement(); });
  program->icon.setOnQuit([program] { program->quit(); });
  program->icon.add();

  logDebug("Application not running");
  // Device events are built after the tray they report to, and the watcher is started last.
  program->events = std::make_unique<DeviceEvents>(*program->core, *program->tray, program->signer, program->store);
  program->watcher = std::make_unique<DeviceWatcher>(*program->core, *program->events);
  program->watcher->start();
  // This loop never returns; the process ends only through quit. The 0.05 s timeout keeps the loop
  // turning at least 20 times a second.
  for (;;) Fl::wait(0.05);
}
