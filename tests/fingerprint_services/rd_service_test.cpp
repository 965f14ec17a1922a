// The registered-device service client against the fake service: the port range, readers,
// capture, and device information of the wrong shape.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogFixture.h"
#include "tests/fingerprint_services/FakeRdService.h"
#include "transport/RDServiceInterface.h"
#include "transport/UsbIds.h"

using fptest::FakeRdService;
using fptest::xmlAnswer;

namespace {

// Expected request counts are built from these constants, so kLast - kFirst + 1 probes means
// eleven for the range asserted in RangeAddressAndFixedAnswers.
constexpr int kFirst = RDServiceInterface::kFirstPort;  // 11100
constexpr int kLast = RDServiceInterface::kLastPort;    // 11110

// Keeps list order, so one vector comparison checks both which readers were listed and in what
// order.
std::vector<std::string> serialsOf(const std::vector<DeviceRecord>& devices) {
  std::vector<std::string> serials;
  for (const DeviceRecord& device : devices) serials.push_back(device.serial);
  return serials;
}

// Each test gets a fresh fake service and a client spanning the whole port range. The log-level
// machine value is set after LogFixture::SetUp and before the client is built.
class RdService : public tests::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    setMachineValues("\"logLevel\"=dword:00000003\n");
    client_ = std::make_unique<RDServiceInterface>(service_.baseAddress(), kFirst, kLast);
  }
  // A plain substring search over all captured log text. It matches a line embedded in a longer
  // one and cannot tell how many times it was written.
  bool logged(const std::string& line) const { return logText().find(line) != std::string::npos; }
  // Paths of every request the fake's server received, in arrival order; tests compare them with
  // portPath values to see which ports were tried.
  std::vector<std::string> pathsAsked() const {
    std::vector<std::string> paths;
    for (const tests::HttpRequest& request : service_.server().requests()) paths.push_back(request.path);
    return paths;
  }

  FakeRdService service_;
  std::unique_ptr<RDServiceInterface> client_;
};

// A default client asks no service. It has no driver type and empty detail and capture text, an
// unknown serial maps to the first port, and match answers -503 even with an empty template list.
TEST(RdServiceDefaults, RangeAddressAndFixedAnswers) {
  RDServiceInterface client;
  EXPECT_EQ(client.getDriverType(), 0);
  EXPECT_EQ(client.getDetailText(), "");
  EXPECT_EQ(client.getLastCapture(), "");
  EXPECT_EQ(client.portFor("never listed"), 11100);
  EXPECT_EQ(std::string(RDServiceInterface::kBaseAddress), "http://127.0.0.1:");
  EXPECT_EQ(RDServiceInterface::kLastPort, 11110);
  EXPECT_EQ(client.match("T", {"T"}), -503);
  EXPECT_EQ(client.match("", {}), -503);
}

// The decimal timeout sits between two fixed XML pieces. The second check uses the largest 32-bit
// unsigned value to show it is written in full, with no sign or wraparound.
TEST(RdServiceDefaults, CaptureBodyIsTheTwoPiecesAroundTheTimeout) {
  EXPECT_EQ(RDServiceInterface::captureBody(10000),
            "<PidOptions ver=\"1.0\"> <Opts fCount=\"1\" fType=\"2\" format=\"0\" pidVer=\"2.0\" timeout=\""
            "10000"
            "\" env=\"I\" posh=\"UNKNOWN\" /> <CustOpts> <Param name=\"IsGUIRequired\" value=\"n\" /></CustOpts> "
            "</PidOptions>");
  EXPECT_NE(RDServiceInterface::captureBody(4294967295u).find("timeout=\"4294967295\""), std::string::npos);
}

// --- availability ----------------------------------------------------------------------------

TEST_F(RdService, FoundOnTheSixthPortAfterFiveFail) {
  // Port 11102 answers with another maker's XML, so it fails like the ports with no listener.
  // Ports 11100 to 11104 all fail, and probing stops at 11105 after six requests.
  service_.serveReader(11105, "VN510", "R1");
  service_.answerRdService(11102, xmlAnswer(FakeRdService::rdServiceXml("Other maker"), 200));
  EXPECT_TRUE(client_->isAvailable());
  std::vector<std::string> expected;
  for (int port = kFirst; port <= 11105; ++port) expected.push_back(FakeRdService::portPath(port));
  EXPECT_EQ(pathsAsked(), expected);  // in increasing order, none after the one found
  // Every probe must be an RDSERVICE request with a text/xml content type and an empty body.
  for (const tests::HttpRequest& request : service_.server().requests()) {
    EXPECT_EQ(request.method, "RDSERVICE");
    EXPECT_EQ(request.header("Content-Type"), "text/xml");
    EXPECT_EQ(request.body, "");
  }
  EXPECT_TRUE(logged("RDService not running"));
}

// The marker is matched as case-sensitive body text, and any HTTP status counts once the marker is
// present; for example, a 503 with the marker is still available.
TEST_F(RdService, AvailabilityCases) {
  struct Case {
    const char* name;
    int port;
    int status;
    std::string body;
    bool available;
  } cases[] = {
      {"marker on the last port", kLast, 200, FakeRdService::rdServiceXml("Brelvane"), true},
      {"marker with another status", 11101, 503, "Brelvane RD service starting", true},
      {"another maker only", 11100, 200, FakeRdService::rdServiceXml("Someone else"), false},
      {"marker in another case", 11100, 200, "BRELVANE", false},
      {"empty answer", 11100, 200, "", false},
  };
  // Each case builds its own service and client, so requests from earlier cases never add to the
  // count.
  for (const Case& c : cases) {
    FakeRdService service;
    service.answerRdService(c.port, xmlAnswer(c.body, c.status));
    RDServiceInterface client(service.baseAddress(), kFirst, kLast);
    EXPECT_EQ(client.isAvailable(), c.available) << c.name;
    // With no marker found, every port in the range must have been asked exactly once.
    if (!c.available) {
      EXPECT_EQ(service.server().requestCount(), size_t(kLast - kFirst + 1)) << c.name;
    }
  }
}

// unusedPort gives a port with nothing listening, used as a one-port range. A failed connection is
// logged with status 0, and capture returns kNoStatus.
TEST_F(RdService, NothingListeningIsUnavailableAndListsNothing) {
  int port = tests::HttpTestServer::unusedPort();
  RDServiceInterface client("http://127.0.0.1:", port, port);
  EXPECT_FALSE(client.isAvailable());
  EXPECT_TRUE(client.getDeviceList().empty());
  EXPECT_TRUE(logged("RDService device info failed : 0"));
  EXPECT_EQ(client.capture(100, "R1", false), RDServiceInterface::kNoStatus);
}

// Routes sit at the server's root paths, so the client must put the port straight after the base
// address and add the /rd/... paths after it.
TEST_F(RdService, RealPortsJoinTheBaseAddressDirectly) {
  tests::HttpTestServer server;
  server.route("RDSERVICE", "/", xmlAnswer(FakeRdService::rdServiceXml("Brelvane RD service")));
  server.route("DEVICEINFO", "/rd/info", xmlAnswer(FakeRdService::deviceInfoXml("VN1000", "R9")));
  server.route("CAPTURE", "/rd/capture", xmlAnswer("<PidData/>"));
  RDServiceInterface client("http://127.0.0.1:", server.port(), server.port());
  EXPECT_TRUE(client.isAvailable());
  EXPECT_EQ(serialsOf(client.getDeviceList()), std::vector<std::string>{"R9"});
  EXPECT_EQ(client.capture(2000, "R9", true), 0);
  EXPECT_EQ(client.getLastCapture(), "<PidData/>");
}

// --- device list -----------------------------------------------------------------------------

TEST_F(RdService, ListsTheMakersReadersWithTheirIds) {
  // Three of the maker's models are listed in port order. XK200 and the lowercase vn510 are
  // skipped, so model matching is case-sensitive. Ports with no reader answer 404.
  service_.serveReader(11101, "VN510", "R510");
  service_.serveReader(11103, "VN1000", "R1000");
  service_.serveReader(11104, "VN777", "R777");
  service_.serveReader(11106, "XK200", "RXK");
  service_.serveReader(11107, "vn510", "Rlower");
  std::vector<DeviceRecord> devices = client_->getDeviceList();
  ASSERT_EQ(serialsOf(devices), (std::vector<std::string>{"R510", "R1000", "R777"}));
  // VN510 and VN1000 each get their own vendor and product ids, while the listed but unmapped
  // VN777 gets zeros for both.
  EXPECT_EQ(devices[0].vendorId, RDServiceInterface::kSecondReaderVendorId);
  EXPECT_EQ(devices[0].productId, 2010u);
  EXPECT_EQ(devices[0].model, "VN510");
  EXPECT_EQ(devices[1].vendorId, usb_ids::kVendorId);
  EXPECT_EQ(devices[1].productId, 258u);
  EXPECT_EQ(devices[1].model, "VN1000");
  EXPECT_EQ(devices[2].vendorId, 0u);
  EXPECT_EQ(devices[2].productId, 0u);
  EXPECT_TRUE(logged("Skipping device with model: XK200"));
  EXPECT_TRUE(logged("Skipping device with model: vn510"));
  EXPECT_TRUE(logged("RDService device info failed : 404"));

  // Listing sends only DEVICEINFO requests, one per port in the range, including skipped readers
  // and 404 ports.
  size_t deviceInfoRequests = 0;
  for (const tests::HttpRequest& request : service_.server().requests()) {
    EXPECT_EQ(request.method, "DEVICEINFO");
    EXPECT_EQ(request.header("Content-Type"), "text/xml");
    ++deviceInfoRequests;
  }
  EXPECT_EQ(deviceInfoRequests, size_t(kLast - kFirst + 1));
  // Skipped readers keep their port all the same.
  EXPECT_EQ(client_->portFor("RXK"), 11106);
}

// Both ports are listed, but portFor keeps the lower port, and listing again does not move it. The
// capture then carries port 11102 in its PidData.
TEST_F(RdService, SameSerialOnTwoPortsKeepsTheFirstPort) {
  service_.serveReader(11102, "VN1000", "TWIN");
  service_.serveReader(11108, "VN1000", "TWIN");
  EXPECT_EQ(serialsOf(client_->getDeviceList()), (std::vector<std::string>{"TWIN", "TWIN"}));
  EXPECT_EQ(client_->portFor("TWIN"), 11102);
  client_->getDeviceList();
  EXPECT_EQ(client_->portFor("TWIN"), 11102);
  ASSERT_EQ(client_->capture(1000, "TWIN", false), 0);
  EXPECT_NE(client_->getLastCapture().find("port=\"11102\""), std::string::npos);
}

// One device-information answer served on a single port, and the log line it must leave.
struct InfoCase {
  const char* name;
  int status;
  std::string body;
  const char* logLine;  // expected in the log, or nullptr
};

// Each shape yields an empty list. A missing model reads as an empty string and is skipped like an
// unknown model, so its log line ends right after the colon.
TEST_F(RdService, DeviceInformationOfEveryShapeGivesNoReader) {
  const std::string good = FakeRdService::deviceInfoXml("VN510", "R1");
  const InfoCase cases[] = {
      {"status 500", 500, good, "RDService device info failed : 500"},
      {"empty body", 200, "", "RDService device info empty"},
      {"not XML", 200, "DeviceInfo mi=VN510 srno=R1", "RDService device info invalid"},
      {"JSON", 200, R"({"DeviceInfo":{"mi":"VN510"}})", "RDService device info invalid"},
      {"other top element", 200, "<RDService><DeviceInfo mi=\"VN510\"/></RDService>", "RDService device info invalid"},
      {"truncated", 200, good.substr(0, good.find("</additional_info>")), "RDService device info invalid"},
      {"unbalanced quote", 200, "<DeviceInfo mi=\"VN510><additional_info/></DeviceInfo>", "RDService device info invalid"},
      {"no additional_info", 200, "<DeviceInfo mi=\"VN510\"/>", nullptr},
      {"no srno", 200, "<DeviceInfo mi=\"VN510\"><additional_info><Param name=\"fw\" value=\"1\"/></additional_info></DeviceInfo>", nullptr},
      {"srno without value", 200, "<DeviceInfo mi=\"VN510\"><additional_info><Param name=\"srno\"/></additional_info></DeviceInfo>", nullptr},
      {"srno empty", 200, "<DeviceInfo mi=\"VN510\"><additional_info><Param name=\"srno\" value=\"\"/></additional_info></DeviceInfo>", nullptr},
      {"srno as text", 200, "<DeviceInfo mi=\"VN510\"><additional_info><Param name=\"srno\">R1</Param></additional_info></DeviceInfo>", nullptr},
      {"srno outside additional_info", 200, "<DeviceInfo mi=\"VN510\"><Param name=\"srno\" value=\"R1\"/></DeviceInfo>", nullptr},
      {"model missing", 200, "<DeviceInfo><additional_info><Param name=\"srno\" value=\"R1\"/></additional_info></DeviceInfo>",
       "Skipping device with model: \n"},
  };
  // A one-port range at 11100 gives each case exactly one DEVICEINFO request.
  for (const InfoCase& c : cases) {
    FakeRdService service;
    service.answerDeviceInfo(11100, xmlAnswer(c.body, c.status));
    RDServiceInterface client(service.baseAddress(), 11100, 11100);
    EXPECT_TRUE(client.getDeviceList().empty()) << c.name;
    if (c.logLine) {
      EXPECT_TRUE(logged(c.logLine)) << c.name;
    }
  }
}

// A truncated answer and raw bytes are each rejected without ending the scan, so the reader on the
// next port is still listed.
TEST_F(RdService, ABrokenPortDoesNotHideTheOthers) {
  service_.answerDeviceInfo(11100, xmlAnswer("<DeviceInfo mi=\"VN510\"><additional_info>"));
  // The explicit length of 4 keeps the leading NUL byte in the string.
  service_.answerDeviceInfo(11101, xmlAnswer(std::string("\0\xff\xfe<", 4)));
  service_.serveReader(11102, "VN1000", "GOOD");
  EXPECT_EQ(serialsOf(client_->getDeviceList()), std::vector<std::string>{"GOOD"});
}

TEST_F(RdService, PicksTheFirstSerialParameter) {
  // The fake's device information names "srno" twice; the first one is the reader's.
  service_.serveReader(11100, "VN510", "FIRST");
  EXPECT_EQ(serialsOf(client_->getDeviceList()), std::vector<std::string>{"FIRST"});
}

// --- capture ---------------------------------------------------------------------------------

TEST_F(RdService, CaptureGoesToTheReadersPortAndKeepsThePidData) {
  // Requests are cleared after listing so that exactly one capture request is counted. The PidData
  // is kept verbatim and carries the reader's port and timeout.
  service_.serveReader(11100, "VN510", "A");
  service_.serveReader(11104, "VN1000", "B");
  client_->getDeviceList();
  service_.server().clearRequests();
  ASSERT_EQ(client_->capture(10000, "B", true), 0);
  ASSERT_EQ(service_.server().requestCount(), 1u);
  tests::HttpRequest request = service_.server().requests()[0];
  EXPECT_EQ(request.method, "CAPTURE");
  EXPECT_EQ(request.path, FakeRdService::portPath(11104) + "/rd/capture");
  EXPECT_EQ(request.header("Content-Type"), "text/xml");
  EXPECT_EQ(request.body, RDServiceInterface::captureBody(10000));
  EXPECT_EQ(client_->getLastCapture(), FakeRdService::pidDataXml(11104, "10000"));
}

// An unlisted serial falls back to kFirst, the same default portFor gives.
TEST_F(RdService, CaptureForAnUnlistedReaderGoesToTheFirstPort) {
  service_.serveReader(kFirst, "VN510", "A");
  EXPECT_EQ(client_->capture(500, "never-listed", false), 0);
  EXPECT_EQ(service_.server().requests().back().path, FakeRdService::portPath(kFirst) + "/rd/capture");
}

// Any status other than 200 is returned as it is, with or without a body. A 200 with an empty body
// gives kEmptyCapture, and a dropped connection gives kNoStatus with status 0 logged.
TEST_F(RdService, CaptureFailures) {
  service_.serveReader(11100, "VN510", "A");
  client_->getDeviceList();
  ASSERT_EQ(client_->capture(100, "A", false), 0);
  const std::string kept = client_->getLastCapture();

  service_.answerCapture(11100, xmlAnswer("<PidData/>", 500));
  EXPECT_EQ(client_->capture(100, "A", false), 500);
  EXPECT_TRUE(logged("RDService capture failed : 500"));
  service_.answerCapture(11100, xmlAnswer("", 404));
  EXPECT_EQ(client_->capture(100, "A", false), 404);
  service_.answerCapture(11100, xmlAnswer(""));
  EXPECT_EQ(client_->capture(100, "A", false), RDServiceInterface::kEmptyCapture);
  EXPECT_TRUE(logged("RDService capture response empty"));
  // drop makes the fake close the connection without answering.
  tests::HttpResponse dropped;
  dropped.drop = true;
  service_.answerCapture(11100, dropped);
  EXPECT_EQ(client_->capture(100, "A", false), RDServiceInterface::kNoStatus);
  EXPECT_TRUE(logged("RDService capture failed : 0"));
  // None of the failed captures replaced the last good PidData.
  EXPECT_EQ(client_->getLastCapture(), kept);
}

// match answers kMatchNotOffered locally and sends no request, even with a reader served.
TEST_F(RdService, MatchIsNotOfferedAndAsksNothing) {
  service_.serveReader(11100, "VN510", "A");
  EXPECT_EQ(client_->match("T", {"T", "U"}), RDServiceInterface::kMatchNotOffered);
  EXPECT_EQ(service_.server().requestCount(), 0u);
}

}  // namespace

namespace {

// Every proper prefix of a good answer is parsed, reusing the same reader object; each call must
// return, and any accepted prefix must still yield serial R1.
TEST(RdServiceAnswers, EveryPrefixOfAGoodAnswerIsReadWithoutFault) {
  const std::string good = FakeRdService::deviceInfoXml("VN510", "R1");
  RDServiceInterface::ReaderInfo reader;
  for (size_t length = 0; length < good.size(); ++length) {
    bool accepted = RDServiceInterface::readDeviceInfoAnswer(good.substr(0, length), reader);
    // Only a cut inside the trailing line feed leaves a complete document.
    if (accepted) {
      EXPECT_EQ(reader.serial, "R1") << length;
    }
  }
  // The full answer gives both model and serial, so the prefixes above were rejected for being cut
  // short.
  ASSERT_TRUE(RDServiceInterface::readDeviceInfoAnswer(good, reader));
  EXPECT_EQ(reader.model, "VN510");
  EXPECT_EQ(reader.serial, "R1");
}

}  // namespace
