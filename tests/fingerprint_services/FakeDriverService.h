#pragma once
// The maker's fingerprint driver service as a loopback fake: "/activate", "/getDeviceList",
// "/capture/<serial>" and "/match/" with JSON answers the way the real service gives them.
// Any route can be replaced through server() to serve an answer of the wrong shape.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/HttpTestServer.h"
#include "transport/VelqorDriverInterface.h"

namespace fptest {

struct FakeReader {
  uint32_t vendorId = 0;
  uint32_t productId = 0;
  std::string serial;
  std::string isoTemplate;  // what a capture on this reader yields
  std::string isoImage;
  std::string quality = "72";  // the service reports quality as text
};

class FakeDriverService {
 public:
  FakeDriverService();

  // Lists the reader and answers captures on it.
  void addReader(const FakeReader& reader);
  // Status (and body) of "/activate".
  void setActivateStatus(int status);

  tests::HttpTestServer& server() { return server_; }
  const tests::HttpTestServer& server() const { return server_; }
  std::string baseUrl() const { return server_.baseUrl(); }
  std::string portText() const { return std::to_string(server_.port()); }
  // A client for this service.
  std::unique_ptr<VelqorDriverInterface> client() const;

  // The session key a capture with encryption reports.
  static constexpr const char* kSessionKey = "c2Vzc2lvbi1rZXk=";

 private:
  tests::HttpResponse deviceList() const;
  static tests::HttpResponse captureAnswer(const FakeReader& reader, const tests::HttpRequest& request);
  static tests::HttpResponse matchAnswer(const tests::HttpRequest& request);

  // Before the server, which answers from them until it is stopped.
  mutable std::mutex mutex_;
  std::vector<FakeReader> readers_;
  tests::HttpTestServer server_;
};

// An answer with this status and JSON body.
tests::HttpResponse jsonAnswer(const std::string& body, int status = 200);

}  // namespace fptest
