/*
 * Builds the XML answers of a registered-device fingerprint service and routes them on one test
 * server under the path prefix from portPath. The routes use the methods RDSERVICE, DEVICEINFO and
 * CAPTURE. serveReader installs a full reader for one port, and the three answer methods replace a
 * single route of that port. The capture route reads the posted PidOptions with pugixml and copies
 * the port and the requested timeout into its PID data.
 */
#include "tests/fingerprint_services/FakeRdService.h"

#include <pugixml.hpp>

namespace fptest {

tests::HttpResponse xmlAnswer(const std::string& body, int status) {
  tests::HttpResponse response;
  response.status = status;
  response.body = body;
  // Unlike jsonAnswer, this also sets the content type to text/xml.
  response.contentType = "text/xml";
  return response;
}

// The interface paths "/rd/info" and "/rd/capture" are the same suffixes the DEVICEINFO and
// CAPTURE routes add after the port prefix.
std::string FakeRdService::rdServiceXml(const std::string& info) {
  return "<RDService status=\"READY\" info=\"" + info +
         "\"><Interface id=\"DEVICEINFO\" path=\"/rd/info\"/><Interface id=\"CAPTURE\" path=\"/rd/capture\"/>"
         "</RDService>";
}

// Two srno params are given, and the second is "second-" plus the serial. Code that reads the
// param list sees a different serial depending on which entry it takes.
std::string FakeRdService::deviceInfoXml(const std::string& model, const std::string& serial) {
  return "<?xml version=\"1.0\"?>\n<DeviceInfo dpId=\"BRELVANE.FP\" rdsId=\"BRELVANE.LNX.001\" rdsVer=\"1.0.4\" "
         "mi=\"" + model + "\" mc=\"MIIB\" dc=\"dc-1\">\n  <additional_info>\n"
         "    <Param name=\"fw\" value=\"2.1\"/>\n    <Param name=\"srno\" value=\"" + serial + "\"/>\n"
         "    <Param name=\"srno\" value=\"second-" + serial + "\"/>\n  </additional_info>\n</DeviceInfo>\n";
}

// Everything except port and timeout is fixed. The timeout text is inserted exactly as received.
std::string FakeRdService::pidDataXml(int port, const std::string& timeout) {
  return "<PidData><Resp errCode=\"0\" errInfo=\"Success\" fCount=\"1\" fType=\"2\" qScore=\"81\" timeout=\"" +
         timeout + "\"/><DeviceInfo port=\"" + std::to_string(port) +
         "\"/><Data type=\"X\">cGlkLWRhdGE=</Data></PidData>";
}

void FakeRdService::answerRdService(int port, tests::HttpResponse response) {
  server_.route("RDSERVICE", portPath(port), std::move(response));
}

void FakeRdService::answerDeviceInfo(int port, tests::HttpResponse response) {
  server_.route("DEVICEINFO", portPath(port) + "/rd/info", std::move(response));
}

void FakeRdService::answerCapture(int port, tests::HttpResponse response) {
  server_.route("CAPTURE", portPath(port) + "/rd/capture", std::move(response));
}

void FakeRdService::serveReader(int port, const std::string& model, const std::string& serial) {
  answerRdService(port, xmlAnswer(rdServiceXml("Brelvane RD service")));
  answerDeviceInfo(port, xmlAnswer(deviceInfoXml(model, serial)));
  // port is captured by value, so each port's capture route names its own port.
  server_.route("CAPTURE", portPath(port) + "/rd/capture", [port](const tests::HttpRequest& request) {
    pugi::xml_document options;
    // A body that does not parse, or has no PidOptions/Opts element, leaves opts empty and gets
    // the errCode 710 answer, still with status 200.
    pugi::xml_node opts = options.load_string(request.body.c_str()) ? options.child("PidOptions").child("Opts")
                                                                     : pugi::xml_node();
    if (!opts) return xmlAnswer("<PidData><Resp errCode=\"710\" errInfo=\"bad PidOptions\"/></PidData>");
    // pugixml's as_string gives an empty string when the timeout attribute is absent, so the PID
    // data then carries timeout="".
    return xmlAnswer(pidDataXml(port, opts.attribute("timeout").as_string()));
  });
}

}  // namespace fptest
