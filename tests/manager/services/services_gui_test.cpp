// The services' dialogs on a private X server: the certificate viewer, a printed page read back with
// ghostscript, the version check against the fake version service, the time-reset question and the
// provisioning flow on the scripted core.
#include <gtest/gtest.h>
// X11 comes after gtest: its macros clash with gtest's names.
#include <FL/Fl.H>
#include <FL/x.H>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "manager/CertificateExport.h"
#include "manager/CertificateViewerDialog.h"
#include "manager/PrintService.h"
#include "manager/Provisioning.h"
#include "manager/ServiceSettings.h"
#include "manager/TimeReset.h"
#include "manager/UiTaskQueue.h"
#include "manager/VersionCheck.h"
#include "manager/ui/ImageCache.h"
#include "platform/open_url/OpenUrl.h"
#include "tests/manager/fake_version_service/FakeVersionService.h"
#include "tests/manager/harness/ChildProgram.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/manager/services/CertificateFiles.h"
#include "tests/manager/services/DialogAnswerer.h"
#include "tests/manager/support/ScriptedCoreApi.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"

using manager_tests::DialogAnswerer;
using manager_tests::pumpUntil;

namespace {

// Created by the first SetUpTestSuite and freed by ServerEnvironment::TearDown after every suite
// has run. g_files holds the shared trace file, so it must exist before any fixture builds its
// TraceFile.
gui_harness::XvfbServer* g_server = nullptr;
tests::TempFolder* g_files = nullptr;

// Keeps only the trace lines that record a message dialog. Tests remove the trace first, so only
// the current case's messages are counted.
std::vector<std::string> messages(const gui_harness::TraceFile& trace) {
  std::vector<std::string> out;
  for (const std::string& line : trace.lines())
    if (line.find("message ") != std::string::npos) out.push_back(line);
  return out;
}

// Frees the shared server and folder once, after all tests. gtest owns the environment object
// passed to AddGlobalTestEnvironment.
class ServerEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
    delete g_files;
    g_files = nullptr;
  }
};
// Registered during static initialisation, so gtest calls TearDown after the last suite of the
// program.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new ServerEnvironment);

class ServicesGuiTest : public testing::Test {
 protected:
  // One server for every suite of this program: FLTK keeps its display connection until exit.
  static void SetUpTestSuite() {
    // ProvisioningGuiTest derives from this fixture and lands here with the server already made,
    // so it reuses the same display.
    if (g_server) return;
    g_files = new tests::TempFolder;
    g_server = new gui_harness::XvfbServer;
    // On a failed start nothing else is set up. SetUp then finds no display name and skips every
    // test.
    if (!g_server->start("1920x1080x24")) return;
    ::setenv("DISPLAY", g_server->display().c_str(), 1);
    ::setenv("VELQOR_UI_TRACE", (g_files->path() + "/trace").c_str(), 1);
    // Opened only after DISPLAY is set, so FLTK connects to the private server and keeps that
    // connection until exit.
    fl_open_display();
    const char* images = std::getenv("VELQOR_MANAGER_IMAGES");
    manager::ui::setImagesFolder(images ? images : "manager/images");
    // Attached once, before any test queues work that the FLTK loop must run.
    UiTaskQueue::instance().attachToFltk();
  }
  void SetUp() override {
    if (g_server->display().empty()) GTEST_SKIP() << "Xvfb not available";
    // Clears the shared trace, so waitFor and messages see only this test's lines.
    std::filesystem::remove(trace.path());
    browser = folder.path() + "/browser";
    opened = folder.path() + "/opened";
    // Writes a recording browser that appends its first argument as one line to the opened file.
    // VELQOR_OPEN_URL_COMMAND makes opening an address run this script, so every opened URL can be
    // read back.
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
    ::chmod(browser.c_str(), 0700);
    ::setenv("VELQOR_OPEN_URL_COMMAND", browser.c_str(), 1);
  }
  // Unset, so the per-test script path is not left in the environment after its folder is gone.
  void TearDown() override { ::unsetenv("VELQOR_OPEN_URL_COMMAND"); }

  // The addresses the recording browser was started with.
  std::vector<std::string> openedUrls(size_t atLeast = 0) {
    // Pumps the event loop, with a limit of 5 passed to pumpUntil, until the opened file holds at
    // least atLeast newline-ended lines, then returns every line. With atLeast 0 the first check
    // already passes, so it returns at once with whatever has been recorded.
    pumpUntil(
        [&] {
          std::string text = tests::readWholeFile(opened);
          return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= atLeast;
        },
        5);
    std::vector<std::string> urls;
    std::istringstream lines(tests::readWholeFile(opened));
    for (std::string line; std::getline(lines, line);) urls.push_back(line);
    return urls;
  }

  // Records "show <text>" and "hide" into overlays and shares alive. Resetting the fixture's alive
  // therefore affects every window built here.
  FlowWindow overlayRecorder() {
    FlowWindow window;
    window.showProcessing = [this](const std::string& text) { overlays.push_back("show " + text); };
    window.hideProcessing = [this] { overlays.push_back("hide"); };
    window.alive = alive;
    return window;
  }

  tests::LogCapture log;
  tests::TempFolder folder;
  // Built from g_files, which SetUpTestSuite creates before any test fixture is constructed.
  gui_harness::TraceFile trace{g_files->path() + "/trace"};
  std::string browser, opened;
  std::vector<std::string> overlays;
  // Shared with each window from overlayRecorder. ReportAfterTheWindowIsGoneFallsAway resets it to
  // mark the window closed.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

TEST_F(ServicesGuiTest, ViewerIsAModalWindowTitledCertificateViewer) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "Viewer Person");
  DialogAnswerer answerer;
  std::string found;
  // Runs while the modal viewer is open, so the window lookup and screenshot happen while it is
  // still mapped.
  answerer.whileOpen = [&](const std::string&) {
    // The predicate never holds, so this just pumps events for 0.4 to let the window be mapped and
    // drawn.
    pumpUntil([] { return false; }, 0.4);  // mapped and drawn
    Fl::flush();
    // XSync waits until the server has handled the flushed requests, before an outside xdotool
    // queries it.
    XSync(fl_display, False);
    // The anchored pattern matches the exact title. xdotool prints one window id per line, and
    // output that stays empty fails the check below.
    found = gui_harness::runOn(g_server->display(), {"xdotool", "search", "--name", "^Certificate Viewer$"});
    // VELQOR_REFERENCE_SHOTS names a folder (docs/manager) that receives the viewer's picture.
    const char* shots = std::getenv("VELQOR_REFERENCE_SHOTS");
    if (!shots || found.empty()) return;
    // Only the first matching id is measured.
    gui_harness::Geometry at = gui_harness::windowGeometry(g_server->display(), found.substr(0, found.find('\n')));
    std::string whole = folder.path() + "/screen.png";
    gui_harness::screenshot(g_server->display(), whole);
    // ImageMagick crop geometry WIDTHxHEIGHT+X+Y; a 640x480 window at 10,20 gives "640x480+10+20".
    std::string crop = std::to_string(at.width) + "x" + std::to_string(at.height) + "+" + std::to_string(at.x) + "+" +
                       std::to_string(at.y);
    gui_harness::runOn(g_server->display(),
                       {"convert", whole, "-crop", crop, "+repage", std::string(shots) + "/certificate_viewer.png"});
  };
  // Returns true once the viewer was shown; the answerer records it as "viewer Certificate
  // Viewer".
  EXPECT_TRUE(manager::viewCertificate(certificate.der()));
  EXPECT_EQ(answerer.seen, std::vector<std::string>{"viewer Certificate Viewer"});
  EXPECT_FALSE(found.empty());
  EXPECT_TRUE(trace.waitFor("window-shown \"Certificate Viewer\"", 1000));
  // These two bytes are rejected without opening any window, so answerer.seen stays at its single
  // entry.
  EXPECT_FALSE(manager::viewCertificate({0x30, 0x00}));  // no window for bytes that are no certificate
  EXPECT_EQ(answerer.seen.size(), 1u);
}

// Prints the details into a PostScript file of that name and reads its text back with Ghostscript.
std::string printedText(const CertificateDetails& details, const std::string& page) {
  ::setenv("VELQOR_PRINT_FILE", page.c_str(), 1);
  // VELQOR_PRINT_FILE sends the printed page to that file. It is unset right after, so later code
  // prints normally.
  bool printed = manager::PrintService::printCertificate(details);
  ::unsetenv("VELQOR_PRINT_FILE");
  EXPECT_TRUE(printed);
  // txtwrite turns the PostScript into plain text on stdout (-sOutputFile=-). -dNOPAUSE and
  // -dBATCH let gs finish without waiting for input.
  return gui_harness::runOn(g_server->display(),
                            {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=txtwrite", "-sOutputFile=-", page});
}

TEST_F(ServicesGuiTest, PrintedPageReadsBackWithGhostscript) {
  CertificateDetails details;
  details.subject = "Print Person";
  details.subjectDN = "CN=Print Person\nO=Print Org";
  details.issuer = "Print CA";
  details.validTo = "2034/01/01 05:30:00";
  details.serial = "0A1B";
  details.keyUsage = "Digital Signature, Non Repudiation";
  std::string text = printedText(details, folder.path() + "/page.ps");
  // Each labelled line must appear. The Org line comes from the O= part of subjectDN.
  for (const char* line : {"Certificate CN: Print Person", "Org (O): Print Org", "Issuer (CN): Print CA",
                           "Expiry Date: 2034/01/01 05:30:00", "SN: 0A1B",
                           "Key Usage: Digital Signature, Non Repudiation"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // The CN line must come before the Key Usage line on the page.
  EXPECT_LT(text.find("Certificate CN:"), text.find("Key Usage:"));
  // With no O= part in subjectDN, the Org line must be left out, while the Issuer line stays.
  details.subjectDN = "CN=Print Person";
  std::string without = printedText(details, folder.path() + "/second.ps");
  EXPECT_EQ(without.find("Org (O)"), std::string::npos) << without;
  EXPECT_NE(without.find("Issuer (CN): Print CA"), std::string::npos) << without;
}

// A character the printer's text font lacks (beyond Latin-1) takes only itself out of that font:
// the rest of its line stays text in the font of the other lines, so it reads back as text.
TEST_F(ServicesGuiTest, PrintedLineWithALetterBeyondLatin1KeepsTheTextFont) {
  CertificateDetails details;
  details.subject = "Z\xC3\xBCrich-Schl\xC3\xBCssel-\xCE\xA9 Key";
  details.issuer = "Print CA";
  std::string text = printedText(details, folder.path() + "/wide.ps");
  // The text on both sides of the character beyond Latin-1 must read back as text. This shows only
  // that character left the text font.
  for (const char* part : {"Certificate CN: Z\xC3\xBCrich-Schl\xC3\xBCssel-", " Key", "Issuer (CN): Print CA"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST_F(ServicesGuiTest, ExportWritesTheDerAndSaysSo) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "Export Person");
  std::string chosen = folder.path() + "/exported";  // no extension: ".cer" is added
  std::string subfolder = folder.path() + "/sub";
  std::filesystem::create_directory(subfolder);
  // A path of nullopt means the file chooser was cancelled, which must show no message at all.
  struct Case {
    const char* name;
    std::optional<std::string> path;
    const char* message;  // "" for nothing shown
  } cases[] = {
      {"cancelled", std::nullopt, ""},
      {"written", chosen, "Certificate exported successfully"},
      {"folder missing", folder.path() + "/none/x.cer", "Cannot open file for writing"},
      // A folder is no file name: never completed to "sub.cer" or "sub/.cer".
      {"a folder", subfolder, "Cannot open file for writing"},
      {"a folder named with its slash", subfolder + "/", "Cannot open file for writing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(trace.path());
    DialogAnswerer answerer;
    // The chooser is passed as a callback, so each case supplies its own answer without a real
    // file dialog.
    manager::exportCertificate(certificate.der(), [&] { return c.path; });
    std::vector<std::string> shown = messages(trace);
    // message points at "" for the cases that expect nothing, so *c.message tells the two kinds
    // apart.
    if (*c.message) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_NE(shown[0].find(c.message), std::string::npos) << shown[0];
    } else {
      EXPECT_TRUE(shown.empty());
    }
  }
  // Only the "written" case makes a file, at the chosen path with ".cer" appended, and it must
  // hold the DER bytes unchanged.
  std::string written = tests::readWholeFile(chosen + ".cer");
  EXPECT_EQ(std::vector<unsigned char>(written.begin(), written.end()), certificate.der());
  // The two folder cases must neither create "sub.cer" beside the folder nor write anything inside
  // it.
  EXPECT_FALSE(std::filesystem::exists(subfolder + ".cer"));
  EXPECT_TRUE(std::filesystem::is_empty(subfolder));
}

TEST_F(ServicesGuiTest, FakeVersionServiceProgramAnswersFromItsScenarioAndLogs) {
  std::string scenario = folder.path() + "/scenario", requests = folder.path() + "/requests";
  manager_tests::VersionScenario answer;
  answer.body = R"({"version":"6.1","url":"https://dl.example/six"})";
  manager_tests::writeVersionScenario(scenario, answer);
  std::string output = folder.path() + "/service.out";
  gui_harness::ChildProgram program;
  // The program gets the scenario file it answers from and a file where it logs each request line.
  ASSERT_TRUE(program.start({VELQOR_FAKE_VERSION_SERVICE, scenario, requests}, {}, output));
  std::string base;
  ASSERT_TRUE(pumpUntil([&] {
    std::string text = tests::readWholeFile(output);
    // Waits until the first output line is complete and starts with "base ".
    if (text.rfind("base ", 0) != 0 || text.find('\n') == std::string::npos) return false;
    base = text.substr(5, text.find('\n') - 5);
    return true;
  }, 10));
  // Fetches through real HTTP, so the request line logged by the service can be compared exactly.
  VersionCheckResult result = manager::checkVersion(base, [](const std::string& url) {
    return manager::fetchOverHttp(url);
  });
  EXPECT_TRUE(result.updateAvailable);
  EXPECT_EQ(result.latestVersion, "6.1");
  EXPECT_EQ(tests::readWholeFile(requests), "GET /service/getVersionInfo?appName=VelqorDSCTokenManager\n");
  ::kill(program.pid(), SIGTERM);
  // The service is expected to end with status 0 after SIGTERM, within the 5000 given to
  // waitForExit.
  EXPECT_EQ(program.waitForExit(5000), 0);
}

struct VersionScenarioCase {
  const char* name;
  int status;
  const char* body;
  std::vector<std::string> dialogs;
  const char* error;       // the message shown, "" for none
  const char* openedUrl;   // after Yes, "" for none
};

TEST_F(ServicesGuiTest, ManualVersionCheckAgainstTheFakeService) {
  std::string scenario = folder.path() + "/scenario", requests = folder.path() + "/requests";
  manager_tests::FakeVersionService service(scenario, requests);
  const VersionScenarioCase cases[] = {
      {"update", 200, R"({"version":"5.0.0.0","url":"https://dl.example/v5"})", {"update available"}, "",
       "https://dl.example/v5"},
      {"numeric parts", 200, R"({"version":"4.0.10.0","url":"https://dl.example/v4010"})", {"update available"}, "",
       "https://dl.example/v4010"},
      {"url without scheme", 200, R"({"version":"9","url":"dl.example/nine"})", {"update available"}, "",
       "https://dl.example/nine"},
      {"equal", 200, R"({"version":"4.0.2.1","url":"https://dl.example"})", {"update none"}, "", ""},
      {"no url", 200, R"({"version":"5.0"})", {"update none"}, "", ""},
      {"empty body", 200, "", {"message"}, "Invalid server response", ""},
      {"garbage", 200, "<<<", {"message"}, "Invalid server response", ""},
      {"array", 200, "[]", {"message"}, "Invalid server response", ""},
      {"server error", 500, "{}", {"message"}, "Unable to connect to server", ""},
  };
  // The opened file collects lines across cases, so each case that opens an address waits for one
  // more line than before.
  size_t openedBefore = 0;
  for (const VersionScenarioCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager_tests::VersionScenario answer;
    answer.status = c.status;
    answer.body = c.body;
    manager_tests::writeVersionScenario(scenario, answer);
    std::filesystem::remove(trace.path());
    overlays.clear();
    // A fresh VersionCheck and recorder for each case, so overlays and the manual flag start
    // clean.
    manager::VersionCheck check(overlayRecorder());
    check.serviceBase = [&] { return service.baseUrl(); };
    // The real opener runs the recording browser named by VELQOR_OPEN_URL_COMMAND.
    check.openUrl = platform::openUrl;
    DialogAnswerer answerer;
    check.checkForUpdate();
    // checkForUpdate marks the check as manual, and this holds as soon as it returns, before the
    // worker reports.
    EXPECT_TRUE(check.manualUpdateCheck());
    // The final "hide" marks the end of the check, whatever its outcome.
    ASSERT_TRUE(pumpUntil([&] { return !overlays.empty() && overlays.back() == "hide"; }));
    EXPECT_EQ(answerer.seen, c.dialogs);
    EXPECT_EQ(overlays, (std::vector<std::string>{"show Checking update, Please wait...", "hide"}));
    std::vector<std::string> shown = messages(trace);
    if (*c.error) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_NE(shown[0].find(c.error), std::string::npos) << shown[0];
    } else {
      EXPECT_TRUE(shown.empty());
    }
    if (*c.openedUrl) {
      std::vector<std::string> urls = openedUrls(++openedBefore);
      ASSERT_EQ(urls.size(), openedBefore);
      EXPECT_EQ(urls.back(), c.openedUrl);
    }
    // The manual flag stays set only in the cases where an update was offered and its address
    // opened; every other outcome clears it.
    EXPECT_EQ(check.manualUpdateCheck(), *c.openedUrl != '\0');  // an offered update leaves the flag
  }
  // One request per case shows that each check reached the service exactly once.
  EXPECT_EQ(service.requestCount(), std::size(cases));
  std::string logged = tests::readWholeFile(requests);
  EXPECT_NE(logged.find("GET /service/getVersionInfo?appName=VelqorDSCTokenManager\n"), std::string::npos);
}

TEST_F(ServicesGuiTest, AutomaticCheckFailsSilentlyAndNoSettingIsNoConnection) {
  struct Case {
    const char* name;
    std::function<std::string()> base;
    bool manual;
    std::vector<std::string> dialogs;
  };
  // Nothing listens on this port, so every connection attempt to closedBase fails.
  uint16_t closed = tests::HttpTestServer::unusedPort();
  std::string closedBase = "http://127.0.0.1:" + std::to_string(closed) + "/service";
  const Case cases[] = {
      {"closed port, automatic", [&] { return closedBase; }, false, {}},
      {"closed port, manual", [&] { return closedBase; }, true, {"message"}},
      {"no setting, manual", [] { return manager::versionServiceBase(); }, true, {"message"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(trace.path());
    overlays.clear();
    manager::VersionCheck check(overlayRecorder());
    check.serviceBase = c.base;
    DialogAnswerer answerer;
    // startAutomatic runs the same check as checkForUpdate but is not marked manual.
    if (c.manual) check.checkForUpdate();
    else check.startAutomatic();
    ASSERT_TRUE(pumpUntil([&] { return !overlays.empty() && overlays.back() == "hide"; }));
    // A failed automatic check shows no dialog. Both manual failures show exactly one message.
    EXPECT_EQ(answerer.seen, c.dialogs);
    if (c.manual) {
      ASSERT_EQ(messages(trace).size(), 1u);
      EXPECT_NE(messages(trace)[0].find("Unable to connect to server"), std::string::npos);
    }
  }
}

// The service waits 4000 ms before answering, while the fetch is given limits of 1000. The fetch
// therefore gives up first, and the manual check reports a connection failure.
TEST_F(ServicesGuiTest, SlowServiceEndsAtTheTimeOut) {
  std::string scenario = folder.path() + "/scenario", requests = folder.path() + "/requests";
  manager_tests::FakeVersionService service(scenario, requests);
  manager_tests::VersionScenario slow;
  slow.delayMs = 4000;
  slow.body = R"({"version":"5.0.0.0","url":"https://dl.example/v5"})";
  manager_tests::writeVersionScenario(scenario, slow);
  manager::VersionCheck check(overlayRecorder());
  check.serviceBase = [&] { return service.baseUrl(); };
  check.fetch = [](const std::string& url) { return manager::fetchOverHttp(url, 1000, 1000); };
  DialogAnswerer answerer;
  check.checkForUpdate();
  ASSERT_TRUE(pumpUntil([&] { return !overlays.empty() && overlays.back() == "hide"; }));
  EXPECT_EQ(answerer.seen, std::vector<std::string>{"message"});
  ASSERT_EQ(messages(trace).size(), 1u);
  EXPECT_NE(messages(trace)[0].find("Unable to connect to server"), std::string::npos);
}

TEST_F(ServicesGuiTest, ReportAfterTheWindowIsGoneFallsAway) {
  std::string scenario = folder.path() + "/scenario", requests = folder.path() + "/requests";
  manager_tests::FakeVersionService service(scenario, requests);
  manager_tests::VersionScenario answer;
  answer.body = R"({"version":"5.0.0.0","url":"https://dl.example/v5"})";
  // The delay keeps the worker waiting on the service while alive is reset and the check is
  // destroyed.
  answer.delayMs = 300;
  manager_tests::writeVersionScenario(scenario, answer);
  DialogAnswerer answerer;
  {
    manager::VersionCheck check(overlayRecorder());
    check.serviceBase = [&] { return service.baseUrl(); };
    check.checkForUpdate();
    // Resetting the fixture's reference, and then the destruction of check at the block's end,
    // leaves the window marked gone.
    alive.reset();  // the window closes while the worker waits
  }
  // Waits until the service has seen the request, so the worker really ran.
  pumpUntil([&] { return service.requestCount() == 1; }, 5);
  // Gives the late report time to reach the FLTK loop.
  pumpUntil([] { return false; }, 1);  // the worker's report arrives and is dropped
  EXPECT_TRUE(answerer.seen.empty());
  // No "hide" and no dialog: the whole report was dropped, including the end of the overlay.
  EXPECT_EQ(overlays, std::vector<std::string>{"show Checking update, Please wait..."});
}

TEST_F(ServicesGuiTest, TimeResetOpensThePageOnlyOnYes) {
  // TimeResetPageBase supplies the base of the page that is opened on Yes.
  log.setMachineValues("\"logLevel\"=dword:00000003\n\"TimeResetPageBase\"=\"https://prov.example\"\n");
  {
    DialogAnswerer answerer;
    // Answering No makes handleTimeMismatch return false and opens nothing.
    answerer.answerYes = false;
    EXPECT_FALSE(manager::handleTimeMismatch(1.0f, 1.0f));
    EXPECT_EQ(answerer.seen, std::vector<std::string>{"confirm System Time Mismatch"});
    EXPECT_EQ(answerer.questions, std::vector<std::string>{"System time mismatch detected. Click \"Yes\" to update the "
                                                           "token time now, or \"Cancel\" to abort."});
  }
  {
    DialogAnswerer answerer;
    // Yes returns true and opens the base followed by the fixed ResetTime.html path.
    EXPECT_TRUE(manager::handleTimeMismatch(1.0f, 1.0f));
  }
  std::vector<std::string> urls = openedUrls(1);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "https://prov.example/gui/velqor-gui/provisionproject/ResetTime.html");
  EXPECT_TRUE(trace.waitFor("window-shown \"System Time Mismatch\"", 1000));

  // Without TimeResetPageBase, Yes still returns true but opens nothing and logs the missing
  // setting's name. The opened file therefore keeps its single line.
  log.setMachineValues("\"logLevel\"=dword:00000003\n");
  DialogAnswerer answerer;
  EXPECT_TRUE(manager::handleTimeMismatch(1.0f, 1.0f));
  EXPECT_TRUE(log.contains("TimeResetPageBase"));
  EXPECT_EQ(openedUrls().size(), 1u);
}

// ---- Provisioning on the scripted core ----

class ProvisioningGuiTest : public ServicesGuiTest {
 protected:
  // Writes 192 bytes of key material with mode 0600. OutcomesTable changes that mode per case to
  // make the file good or refused.
  void SetUp() override {
    ServicesGuiTest::SetUp();
    keyFile = folder.path() + "/keys.bin";
    std::vector<uint8_t> material(192, 0x11);
    std::string pace = "VelqorKey PACE 1";
    std::copy(pace.begin(), pace.end(), material.begin() + 80);
    manager_tests::writeFile(keyFile, material);
    ::chmod(keyFile.c_str(), 0600);
    // Points ProvisioningKeyFile at the file just written.
    log.setMachineValues("\"logLevel\"=dword:00000003\n\"ProvisioningKeyFile\"=\"" + keyFile + "\"\n");
  }

  // Records each window hook into hooks. adoptSerial also replaces currentSerial, so later
  // device-info lines and tokenInfo calls use the adopted serial.
  std::unique_ptr<manager::ProvisioningFlow> flow(const std::string& current) {
    currentSerial = current;
    manager::ProvisioningFlow::Window window;
    // Assigns only the FlowWindow base part from overlayRecorder. The hooks specific to Window are
    // set on the following lines.
    static_cast<FlowWindow&>(window) = overlayRecorder();
    window.prepare = [this] { hooks.push_back("prepare"); };
    window.currentSerial = [this] { return currentSerial; };
    window.adoptSerial = [this](const std::string& serial) {
      hooks.push_back("adopt " + serial);
      currentSerial = serial;
    };
    window.showDeviceInfo = [this] { hooks.push_back("device info " + currentSerial); };
    window.currentTokenInfo = [this] { return core.tokenInfo(currentSerial); };
    window.showUserLogin = [this] { hooks.push_back("user login"); };
    window.forcedPasswordChange = [this] { hooks.push_back("forced change"); };
    // The flow keeps using core, a fixture member that outlives the returned flow.
    return std::make_unique<manager::ProvisioningFlow>(core, window);
  }
  // The flow counts as done once its overlay has been hidden.
  bool finished() const { return !overlays.empty() && overlays.back() == "hide"; }

  manager_tests::ScriptedCoreApi core;
  std::string keyFile, currentSerial;
  std::vector<std::string> hooks;
};

// (success, new serial, commands run, error)
P71ProvisionResult provisioned(bool success, const char* serial, uint32_t executed, const char* error = "") {
  return manager_tests::provisionOutcome(success, executed, 0, serial, error);
}

TEST_F(ProvisioningGuiTest, UnserializedChipTakesItsNewSerialAfterTheUserSaidYes) {
  manager_tests::ScriptedToken token;
  token.info = manager_tests::tokenInfo("VKNEW1", "TR57KM-DSC", "2.0.0", 0, 10);
  core.connect("VKNEW1", token);
  // The first attempt fails and the second succeeds, hence the two provisionUnserializedDevice
  // calls and the "retry attempt 2/3" log line.
  core.scriptProvisioning({provisioned(false, "", 0, "no reader"), provisioned(true, "VKNEW1", 120)});
  auto provisioning = flow("__UNSERIALIZED__");
  DialogAnswerer answerer;
  ASSERT_TRUE(provisioning->startProvisioning("__UNSERIALIZED__", true));
  EXPECT_TRUE(provisioning->running());
  ASSERT_TRUE(pumpUntil([&] { return finished(); }));
  EXPECT_FALSE(provisioning->running());
  EXPECT_EQ(answerer.seen, std::vector<std::string>{"confirm Blank Token Detected"});
  EXPECT_EQ(answerer.questions,
            std::vector<std::string>{"\nA blank token was detected.\n\nClick \"Yes\" to initialise it for first use."});
  EXPECT_EQ(overlays, (std::vector<std::string>{"show Initialising token for first use...", "hide"}));
  // The order matters: prepare, then adopting the new serial, then its device info, then the
  // forced password change.
  EXPECT_EQ(hooks, (std::vector<std::string>{"prepare", "adopt VKNEW1", "device info VKNEW1", "forced change"}));
  std::vector<std::string> calls = core.tokenCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "provisionUnserializedDevice"), 2);
  // The adopted serial is initialised after provisioning.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "initDevice(VKNEW1,1)"), calls.end());
  ASSERT_EQ(core.provisionConfigs().size(), 2u);
  // The first byte of the captured config matches the 0x11 filler, so the key material is read
  // from ProvisioningKeyFile.
  EXPECT_EQ(core.provisionConfigs()[0].keyMaterial[0], 0x11);
  EXPECT_TRUE(log.contains("Provision retry attempt 2/3"));
  EXPECT_TRUE(log.contains("Provision completed successfully"));
}

TEST_F(ProvisioningGuiTest, OutcomesTable) {
  struct Case {
    const char* name;
    bool answerYes;
    bool keyFileGood;
    std::vector<P71ProvisionResult> script;
    const char* current;
    std::vector<std::string> hooks;
    const char* message;  // "" for none
    size_t calls;
  };
  // Expected outcomes by case. Declining runs nothing. A refused key file and a failed run show
  // the same message. An empty new serial keeps the pseudo-serial and reports unreadable device
  // info. A serialized token whose password is already changed goes to user login.
  const Case cases[] = {
      {"declined", false, true, {provisioned(true, "VK2", 1)}, "VK2", {}, "", 0},
      {"key file refused", true, false, {provisioned(true, "VK2", 1)}, "VK2", {},
       "Token initialisation failed. Please reconnect the device and try again.", 0},
      {"partial run", true, true, {provisioned(false, "", 30, "Install applet failed")}, "VK2", {"prepare"},
       "Token initialisation failed. Please reconnect the device and try again.", 1},
      {"empty serial keeps the pseudo-serial", true, true, {provisioned(true, "", 90)}, "__UNSERIALIZED__",
       {"prepare", "device info __UNSERIALIZED__"},
       "Token initialisation succeeded but device info could not be read.\nPlease reconnect the device.", 1},
      {"serial token, password already changed", true, true, {provisioned(true, "VK2", 90)}, "VK2",
       {"prepare", "device info VK2", "user login"}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core.clearCalls();
    manager_tests::ScriptedToken token;
    token.info = manager_tests::tokenInfo("VK2", "TR57KM-DSC", "2.0.0", 1, 10);
    core.connect("VK2", token);
    core.scriptProvisioning(c.script);
    ::chmod(keyFile.c_str(), c.keyFileGood ? 0600 : 0644);
    std::filesystem::remove(trace.path());
    overlays.clear();
    hooks.clear();
    auto provisioning = flow(c.current);
    DialogAnswerer answerer;
    answerer.answerYes = c.answerYes;
    // Only the pseudo-serial "__UNSERIALIZED__" is flagged as unserialized.
    bool started = provisioning->startProvisioning(c.current, std::string(c.current) == "__UNSERIALIZED__");
    // Nothing is pumped when the flow did not start.
    if (started) {
      ASSERT_TRUE(pumpUntil([&] { return finished(); }));
    }
    EXPECT_EQ(hooks, c.hooks);
    std::vector<std::string> shown = messages(trace);
    if (*c.message) {
      ASSERT_EQ(shown.size(), 1u);
      std::string expected = c.message;
      // Only the part before the first newline is compared, since the expected message may run
      // over two lines.
      size_t cut = expected.find('\n');
      EXPECT_NE(shown[0].find(expected.substr(0, cut)), std::string::npos) << shown[0];
    } else {
      EXPECT_TRUE(shown.empty());
    }
    size_t calls = 0;
    // Counts every core call whose name starts with "provision".
    for (const std::string& call : core.tokenCalls())
      if (call.rfind("provision", 0) == 0) ++calls;
    EXPECT_EQ(calls, c.calls);
  }
  // The log collects across cases, so both lines come from the refused and partial-run cases
  // above.
  EXPECT_TRUE(log.contains("Provisioning key material refused"));
  EXPECT_TRUE(log.contains("Provision failed: Install applet failed"));
}

}  // namespace
