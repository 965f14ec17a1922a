#pragma once
// A registered-device fingerprint service as a loopback fake. One server plays the whole port
// range: the client's base address ends in "/port-", so the port it appends becomes part of the
// path ("/port-11105/rd/info") and each emulated port answers on its own routes. A port without
// routes answers 404, as a foreign service would.
#include <string>

#include "tests/support/HttpTestServer.h"

namespace fptest {

class FakeRdService {
 public:
  // The client's base address for this fake.
  std::string baseAddress() const { return server_.url("/port-"); }
  tests::HttpTestServer& server() { return server_; }
  const tests::HttpTestServer& server() const { return server_; }

  // The maker's service with one reader on this port: RDSERVICE, DEVICEINFO and CAPTURE.
  void serveReader(int port, const std::string& model, const std::string& serial);
  // The three answers of one port, each replaceable on its own.
  void answerRdService(int port, tests::HttpResponse response);
  void answerDeviceInfo(int port, tests::HttpResponse response);
  void answerCapture(int port, tests::HttpResponse response);

  static std::string portPath(int port) { return "/port-" + std::to_string(port); }
  static std::string rdServiceXml(const std::string& info);
  static std::string deviceInfoXml(const std::string& model, const std::string& serial);
  // The PID data a capture returns; it names the port so a test sees where the capture went.
  static std::string pidDataXml(int port, const std::string& timeout);

 private:
  tests::HttpTestServer server_;
};

tests::HttpResponse xmlAnswer(const std::string& body, int status = 200);

}  // namespace fptest
