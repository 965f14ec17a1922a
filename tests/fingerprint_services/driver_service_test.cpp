// The fingerprint driver service client against the fake service: availability, readers,
// capture, match, and answers of the wrong shape.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogFixture.h"
#include "tests/fingerprint_services/FakeDriverService.h"
#include "transport/VelqorDriverInterface.h"

using fptest::FakeDriverService;
using fptest::FakeReader;
using fptest::jsonAnswer;

namespace {

// These alias the client's error codes so the case tables below stay one line per case.
constexpr int32_t kUnexpectedStatus = VelqorDriverInterface::kUnexpectedStatus;
constexpr int32_t kEmpty = VelqorDriverInterface::kEmptyResponse;
constexpr int32_t kUnusable = VelqorDriverInterface::kUnusableResponse;

// A failed parse is recorded as a test failure with the text shown, but the value is still
// returned so the following checks run on it.
Json::Value parsedJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Each test starts with two readers in this order, and the list test checks that order. The second
// reader has an empty image and quality "9". The client is made after the readers are added,
// against the fake's own address and port.
class DriverService : public tests::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    setMachineValues("\"logLevel\"=dword:00000003\n");
    service_.addReader({0xF055, 258, "FP1000-01", "VEMPLATE-A", "SU1BR0U=", "72"});
    service_.addReader({0x3A61, 2010, "FP510-07", "VEMPLATE-B", "", "9"});
    client_ = service_.client();
  }
  // This searches the whole log as a substring. A line written by an earlier case in the same test
  // also satisfies a later check.
  bool logged(const std::string& line) const { return logText().find(line) != std::string::npos; }
  // A client whose service answers every request of this path with `response`.
  void answer(const std::string& method, const std::string& path, const tests::HttpResponse& response) {
    // This replaces whatever the fake had on that method and path.
    service_.server().route(method, path, response);
  }

  FakeDriverService service_;
  std::unique_ptr<VelqorDriverInterface> client_;
};

// --- the port probe --------------------------------------------------------------------------

TEST(PortProbe, SeesAListenerAndNothingElse) {
  // A live server's port counts as in use, and the port from unusedPort does not. Each malformed
  // text must also give false: empty, non-numeric, 0, above 65535, negative, trailing text, a
  // leading space, and a number too big for any integer.
  tests::HttpTestServer server;
  EXPECT_TRUE(isPortInUse(std::to_string(server.port())));
  EXPECT_FALSE(isPortInUse(std::to_string(tests::HttpTestServer::unusedPort())));
  for (const char* text : {"", "abc", "0", "65536", "-1", "80x", " 80", "99999999999999999999"}) {
    EXPECT_FALSE(isPortInUse(text)) << "'" << text << "'";
  }
}

// --- availability ----------------------------------------------------------------------------

TEST_F(DriverService, NothingListeningIsUnavailableWithoutARequest) {
  // The URL names the live fake, the probed port nothing: the probe alone must decide.
  VelqorDriverInterface client(service_.baseUrl(), std::to_string(tests::HttpTestServer::unusedPort()));
  // The URL points at the live fake, but the port argument names nothing. isAvailable must answer
  // false with zero requests, so the port probe runs before any HTTP request.
  EXPECT_FALSE(client.isAvailable());
  EXPECT_EQ(service_.server().requestCount(), 0u);
}

TEST_F(DriverService, AvailabilityFollowsTheActivateStatus) {
  struct Case {
    int status;
    bool available;
  } cases[] = {{200, true}, {204, true}, {201, false}, {404, false}, {500, false}, {503, false}};
  for (const Case& c : cases) {
    service_.setActivateStatus(c.status);
    // The request log is cleared each round so that exactly one GET "/activate" is counted. It
    // must carry Content-Type "application/JSON" in exactly that case.
    service_.server().clearRequests();
    EXPECT_EQ(client_->isAvailable(), c.available) << c.status;
    ASSERT_EQ(service_.server().requestCount(), 1u);
    tests::HttpRequest request = service_.server().requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/activate");
    EXPECT_EQ(request.header("Content-Type"), "application/JSON");
    if (!c.available) {
      EXPECT_TRUE(logged("Unable to connect to driver : " + std::to_string(c.status))) << c.status;
    }
  }
}

TEST_F(DriverService, AServiceThatDropsTheConnectionIsUnavailable) {
  tests::HttpResponse dropped;
  dropped.drop = true;
  // drop closes the connection without an answer. The failure is logged with status 0.
  answer("GET", "/activate", dropped);
  EXPECT_FALSE(client_->isAvailable());
  EXPECT_TRUE(logged("Unable to connect to driver : 0"));
}

TEST_F(DriverService, FixedAnswersOfTheClient) {
  EXPECT_EQ(client_->getDriverType(), 2);
  EXPECT_EQ(client_->getDetailText(), "");
  EXPECT_EQ(client_->getLastCapture(), "");
  VelqorDriverInterface defaults;
  EXPECT_EQ(defaults.captureUrl("S", false),
            "http://127.0.0.1:8090/capture/S?templateFormat=2&encryptionEnabled=false");
}

// --- device list -----------------------------------------------------------------------------

TEST_F(DriverService, ListsTheReadersOfTheService) {
  // The entries follow the service's order and carry the ids given to addReader.
  std::vector<DeviceRecord> devices = client_->getDeviceList();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].serial, "FP1000-01");
  EXPECT_EQ(devices[0].vendorId, 0xF055u);
  EXPECT_EQ(devices[0].productId, 258u);
  EXPECT_EQ(devices[1].serial, "FP510-07");
  EXPECT_EQ(devices[1].vendorId, 0x3A61u);
  EXPECT_EQ(devices[1].productId, 2010u);
  EXPECT_EQ(service_.server().requests().back().path, "/getDeviceList");
}

struct ListCase {
  const char* name;
  int status;
  const char* body;
  // serials lists the expected readers in answer order. logLine is checked only when set; nullptr
  // means no log check, not "nothing logged".
  std::vector<std::string> serials;  // expected, in order
  const char* logLine;               // expected in the log, or nullptr
};

TEST_F(DriverService, DeviceListAnswersOfEveryShape) {
  // As the cases show, object members are read like array elements, and entries without a string
  // serial are skipped. An entry whose serial or vendor id has the wrong JSON type drops only that
  // entry, and when it is the only entry it logs a parse failure. Ids out of the unsigned 32-bit
  // range, negative or fractional leave no reader either.
  const ListCase cases[] = {
      {"object members", 200, R"({"a":{"serialNumber":"S1","vendorId":1,"productId":2},"b":{"serialNumber":"S2"}})",
       {"S1", "S2"}, nullptr},
      {"ids missing read as 0", 200, R"([{"serialNumber":"S1"}])", {"S1"}, nullptr},
      {"largest id", 200, R"([{"serialNumber":"S1","vendorId":4294967295}])", {"S1"}, nullptr},
      {"no serial numbers", 200, R"([{"vendorId":1},{"productId":2},{}])", {}, nullptr},
      {"status 500", 500, R"([{"serialNumber":"S1"}])", {}, "Unable to connect to driver : 500"},
      {"status 204", 204, "", {}, "Unable to connect to driver : 204"},
      {"empty body", 200, "", {}, "Driver return empty response"},
      {"not JSON", 200, "<html>busy</html>", {}, "Unable to parse driver response"},
      {"truncated", 200, R"([{"serialNumber":"S1")", {}, "Unable to parse driver response"},
      {"number at the top", 200, "42", {}, nullptr},
      {"string at the top", 200, "\"S1\"", {}, nullptr},
      {"null at the top", 200, "null", {}, nullptr},
      {"array of scalars", 200, R"([1,"serialNumber",true,null])", {}, nullptr},
      {"nested arrays", 200, R"([["serialNumber","S1"],[{"serialNumber":"S2"}]])", {}, nullptr},
      {"serial a number", 200, R"([{"serialNumber":5}])", {}, "Unable to parse driver response"},
      {"serial an object", 200, R"([{"serialNumber":{"x":1}}])", {}, "Unable to parse driver response"},
      {"vendor id a string", 200, R"([{"serialNumber":"S1","vendorId":"3A5C"}])", {},
       "Unable to parse driver response"},
      {"vendor id negative", 200, R"([{"serialNumber":"S1","vendorId":-1}])", {}, nullptr},
      {"vendor id too large", 200, R"([{"serialNumber":"S1","vendorId":4294967296}])", {}, nullptr},
      {"product id fractional", 200, R"([{"serialNumber":"S1","productId":1.5}])", {}, nullptr},
      {"product id an array", 200, R"([{"serialNumber":"S1","productId":[258]}])", {}, nullptr},
      {"one bad entry among good", 200, R"([{"serialNumber":"S1"},{"serialNumber":"S2","vendorId":"x"},{"serialNumber":"S3"}])",
       {"S1", "S3"}, nullptr},
      {"nesting too deep", 200, nullptr, {}, "Unable to parse driver response"},
  };
  for (const ListCase& c : cases) {
    // A null body stands for 5000 '[' followed by 5000 ']'. This is valid JSON nested too deep,
    // and it must end in the parse-failure line with no readers.
    std::string body = c.body ? c.body : std::string(5000, '[') + std::string(5000, ']');
    answer("GET", "/getDeviceList", jsonAnswer(body, c.status));
    std::vector<DeviceRecord> devices = client_->getDeviceList();
    std::vector<std::string> serials;
    for (const DeviceRecord& device : devices) serials.push_back(device.serial);
    EXPECT_EQ(serials, c.serials) << c.name;
    if (c.logLine) {
      EXPECT_TRUE(logged(c.logLine)) << c.name;
    }
  }
}

TEST_F(DriverService, NoServiceGivesNoReaders) {
  // Nothing listens at this address, so the list is empty and the connection failure is logged
  // with status 0.
  VelqorDriverInterface client("http://127.0.0.1:" + std::to_string(tests::HttpTestServer::unusedPort()), "1");
  EXPECT_TRUE(client.getDeviceList().empty());
  EXPECT_TRUE(logged("Unable to connect to driver : 0"));
}

// --- capture ---------------------------------------------------------------------------------

TEST_F(DriverService, CaptureKeepsTheSampleAsJson) {
  // The kept sample is rewritten, not copied. The quality text "72" becomes the integer nfiq 72,
  // errCode is dropped, and exactly three members remain.
  ASSERT_EQ(client_->capture(5000, "FP1000-01", false), 0);
  tests::HttpRequest request = service_.server().requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/capture/FP1000-01?templateFormat=2&encryptionEnabled=false");
  EXPECT_EQ(request.header("Content-Type"), "application/JSON");

  Json::Value kept = parsedJson(client_->getLastCapture());
  EXPECT_EQ(kept["isoTemplate"], "VEMPLATE-A");
  EXPECT_EQ(kept["isoImage"], "SU1BR0U=");
  EXPECT_TRUE(kept["nfiq"].isInt());
  EXPECT_EQ(kept["nfiq"].asInt(), 72);
  EXPECT_FALSE(kept.isMember("sessionKey"));
  EXPECT_EQ(kept.size(), 3u);
}

TEST_F(DriverService, EncryptedCaptureKeepsTheSessionKey) {
  // The second reader has an empty image, and its quality text "9" becomes nfiq 9. With encryption
  // on, the service's sessionKey is kept as a fourth member.
  ASSERT_EQ(client_->capture(0, "FP510-07", true), 0);
  EXPECT_EQ(service_.server().requests().back().query, "templateFormat=2&encryptionEnabled=true");
  Json::Value kept = parsedJson(client_->getLastCapture());
  EXPECT_EQ(kept["isoTemplate"], "VEMPLATE-B");
  EXPECT_EQ(kept["nfiq"].asInt(), 9);
  EXPECT_EQ(kept["sessionKey"], FakeDriverService::kSessionKey);
}

TEST_F(DriverService, SerialCannotLeaveTheCapturePath) {
  service_.server().clearRequests();
  // The serial is percent-encoded: '/', '?', '=', '#' and the space are escaped and '.' is not.
  // The whole serial therefore stays one path segment under "/capture/", and only one request is
  // sent.
  client_->capture(0, "A/../match/?x=1#f B", false);
  ASSERT_EQ(service_.server().requestCount(), 1u);
  EXPECT_EQ(service_.server().requests()[0].target,
            "/capture/A%2F..%2Fmatch%2F%3Fx%3D1%23f%20B?templateFormat=2&encryptionEnabled=false");
}

struct CaptureCase {
  const char* name;
  int status;
  const char* body;
  int32_t result;
};

// Before each case a good capture is taken. Every failing case must then leave getLastCapture
// exactly as it was. Quality is accepted as a JSON number or as a decimal string with nothing
// after it that fits the range, and isoImage may be absent.
TEST_F(DriverService, CaptureAnswersOfEveryShape) {
  const CaptureCase cases[] = {
      {"status 500", 500, R"({"errCode":0,"isoTemplate":"T","quality":"1"})", kUnexpectedStatus},
      {"status 204", 204, "", kUnexpectedStatus},
      {"empty body", 200, "", kEmpty},
      {"not JSON", 200, "isoTemplate=T", kUnusable},
      {"array", 200, R"([{"errCode":0,"isoTemplate":"T","quality":"1"}])", kUnusable},
      {"string", 200, R"("T")", kUnusable},
      {"errCode 3", 200, R"({"errCode":3,"isoTemplate":"T","quality":"1"})", kUnusable},
      {"errCode missing", 200, R"({"isoTemplate":"T","quality":"1"})", kUnusable},
      {"errCode a string", 200, R"({"errCode":"0","isoTemplate":"T","quality":"1"})", kUnusable},
      {"errCode fractional", 200, R"({"errCode":0.5,"isoTemplate":"T","quality":"1"})", kUnusable},
      {"errCode null", 200, R"({"errCode":null,"isoTemplate":"T","quality":"1"})", kUnusable},
      {"isoTemplate missing", 200, R"({"errCode":0,"quality":"1"})", kUnusable},
      {"isoTemplate null", 200, R"({"errCode":0,"isoTemplate":null,"quality":"1"})", kUnusable},
      {"isoTemplate a number", 200, R"({"errCode":0,"isoTemplate":12,"quality":"1"})", kUnusable},
      {"isoImage an object", 200, R"({"errCode":0,"isoTemplate":"T","isoImage":{},"quality":"1"})", kUnusable},
      {"quality missing", 200, R"({"errCode":0,"isoTemplate":"T"})", kUnusable},
      {"quality not a number", 200, R"({"errCode":0,"isoTemplate":"T","quality":"good"})", kUnusable},
      {"quality with a tail", 200, R"({"errCode":0,"isoTemplate":"T","quality":"7x"})", kUnusable},
      {"quality out of range", 200, R"({"errCode":0,"isoTemplate":"T","quality":"99999999999"})", kUnusable},
      {"quality a list", 200, R"({"errCode":0,"isoTemplate":"T","quality":[1]})", kUnusable},
      {"sessionKey a number", 200, R"({"errCode":0,"isoTemplate":"T","quality":"1","sessionKey":7})", kUnusable},
      {"quality as a number", 200, R"({"errCode":0,"isoTemplate":"T","quality":61})", 0},
      {"isoImage missing", 200, R"({"errCode":0,"isoTemplate":"T","quality":"1"})", 0},
  };
  for (const CaptureCase& c : cases) {
    ASSERT_EQ(client_->capture(0, "FP1000-01", false), 0) << "fresh sample before " << c.name;
    std::string before = client_->getLastCapture();
    answer("GET", "/capture/FP1000-01", jsonAnswer(c.body, c.status));
    EXPECT_EQ(client_->capture(0, "FP1000-01", false), c.result) << c.name;
    if (c.result != 0) {
      EXPECT_EQ(client_->getLastCapture(), before) << c.name;
    }
    service_.addReader({0xF055, 258, "FP1000-01", "VEMPLATE-A", "SU1BR0U=", "72"});  // the real answer again
  }
}

TEST_F(DriverService, CaptureResultsAreLogged) {
  // Each of the three failure kinds writes its own log line: the HTTP status, the empty body, and
  // the unparsable body.
  answer("GET", "/capture/FP1000-01", jsonAnswer("", 503));
  EXPECT_EQ(client_->capture(0, "FP1000-01", false), kUnexpectedStatus);
  EXPECT_TRUE(logged("Unable to connect to driver : 503"));
  answer("GET", "/capture/FP1000-01", jsonAnswer(""));
  EXPECT_EQ(client_->capture(0, "FP1000-01", false), kEmpty);
  EXPECT_TRUE(logged("Driver return empty response"));
  answer("GET", "/capture/FP1000-01", jsonAnswer("{"));
  EXPECT_EQ(client_->capture(0, "FP1000-01", false), kUnusable);
  EXPECT_TRUE(logged("Unable to parse driver response"));
}

TEST_F(DriverService, UnknownReaderAndSilentServiceFailCapture) {
  EXPECT_EQ(client_->capture(0, "NOT-THERE", false), kUnexpectedStatus);  // the fake answers 404

  // The answer is held back 4000 ms while the send and receive timeouts are 1000 ms. The capture
  // must fail with kUnexpectedStatus, and no sample is kept (none was taken earlier in this test).
  tests::HttpResponse slow = jsonAnswer(R"({"errCode":0,"isoTemplate":"T","quality":"1"})");
  slow.delay = std::chrono::milliseconds(4000);
  answer("GET", "/capture/FP1000-01", slow);
  HttpClient::Timeouts shortWait;
  shortWait.sendMs = 1000;
  shortWait.receiveMs = 1000;
  client_->setTimeouts(shortWait);
  EXPECT_EQ(client_->capture(0, "FP1000-01", false), kUnexpectedStatus);
  EXPECT_EQ(client_->getLastCapture(), "");
}

// --- match -----------------------------------------------------------------------------------

TEST_F(DriverService, MatchSendsTheTemplatesAndReadsTheVerdict) {
  // The stored templates are sent joined with commas in their given order, and templateFormat goes
  // as the integer 2.
  EXPECT_EQ(client_->match("T2", {"T1", "T2", "T3"}), 0);
  tests::HttpRequest request = service_.server().requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/match/");
  EXPECT_EQ(request.header("Content-Type"), "application/JSON");
  Json::Value body = parsedJson(request.body);
  EXPECT_EQ(body["liveTemplate"], "T2");
  EXPECT_EQ(body["dbTemplateList"], "T1,T2,T3");
  EXPECT_TRUE(body["templateFormat"].isInt());
  EXPECT_EQ(body["templateFormat"].asInt(), 2);

  // The fake answers a non-match and an empty template list with matchResult false, and the client
  // turns both into -1.
  EXPECT_EQ(client_->match("T9", {"T1", "T2"}), -1);
  EXPECT_EQ(client_->match("T1", {}), -1);
}

TEST_F(DriverService, MatchAnswersOfEveryShape) {
  // A non-zero errCode, even a negative one, is passed through as the result regardless of
  // matchResult. errCode must be an integer within the 32-bit range, and matchResult must be a
  // JSON boolean. Anything else gives kUnusable.
  const CaptureCase cases[] = {
      {"no match", 200, R"({"errCode":0,"matchResult":false})", -1},
      {"match", 200, R"({"errCode":0,"matchResult":true})", 0},
      {"service error passed on", 200, R"({"errCode":7,"matchResult":true})", 7},
      {"negative service error", 200, R"({"errCode":-12})", -12},
      {"errCode missing", 200, R"({"matchResult":true})", kUnusable},
      {"errCode a string", 200, R"({"errCode":"0","matchResult":true})", kUnusable},
      {"errCode too large", 200, R"({"errCode":4294967296,"matchResult":true})", kUnusable},
      {"matchResult missing", 200, R"({"errCode":0})", kUnusable},
      {"matchResult a string", 200, R"({"errCode":0,"matchResult":"true"})", kUnusable},
      {"matchResult a number", 200, R"({"errCode":0,"matchResult":1})", kUnusable},
      {"array", 200, R"([{"errCode":0,"matchResult":true}])", kUnusable},
      {"not JSON", 200, "yes", kUnusable},
      {"empty body", 200, "", kEmpty},
      {"status 400", 400, R"({"errCode":0,"matchResult":true})", kUnexpectedStatus},
  };
  for (const CaptureCase& c : cases) {
    answer("POST", "/match/", jsonAnswer(c.body, c.status));
    EXPECT_EQ(client_->match("T", {"T"}), c.result) << c.name;
  }
  // The log is checked once after all cases, so any one of the invalid answers may have written
  // this line.
  EXPECT_TRUE(logged("Driver match invalid response"));
}

}  // namespace

namespace {

// Every cut of a good answer is a malformed answer the service could send when it dies mid-way.
TEST(DriverAnswers, EveryPrefixOfAGoodAnswerIsReadWithoutFault) {
  // Each answer is cut to every length from 0 to one short of its full size. A cut list must never
  // yield more than its two entries, and cut capture and match answers must give -501 or -502. The
  // full texts give two readers and code 0. kept is reused across all capture calls.
  const std::string list = R"([{"vendorId":14940,"productId":258,"serialNumber":"S1"},{"serialNumber":"S2"}])";
  const std::string capture = R"({"errCode":0,"isoTemplate":"T","isoImage":"I","quality":"42","sessionKey":"K"})";
  const std::string match = R"({"errCode":0,"matchResult":true})";
  for (size_t length = 0; length < list.size(); ++length) {
    EXPECT_LE(VelqorDriverInterface::readDeviceList(list.substr(0, length)).size(), 2u);
  }
  EXPECT_EQ(VelqorDriverInterface::readDeviceList(list).size(), 2u);
  std::string kept;
  for (size_t length = 0; length < capture.size(); ++length) {
    int32_t result = VelqorDriverInterface::readCaptureAnswer(capture.substr(0, length), kept);
    EXPECT_TRUE(result == -501 || result == -502) << length;
  }
  EXPECT_EQ(VelqorDriverInterface::readCaptureAnswer(capture, kept), 0);
  for (size_t length = 0; length < match.size(); ++length) {
    int32_t result = VelqorDriverInterface::readMatchAnswer(match.substr(0, length));
    EXPECT_TRUE(result == -501 || result == -502) << length;
  }
  EXPECT_EQ(VelqorDriverInterface::readMatchAnswer(match), 0);
}

}  // namespace
