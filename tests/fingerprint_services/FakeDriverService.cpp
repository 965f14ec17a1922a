/*
 * Plays the fingerprint driver service on an HTTP test server. The constructor routes "/activate",
 * "/getDeviceList" and "/match/". addReader adds one "/capture/<serial>" route per reader. Every
 * answer is JSON written on one line and returned through jsonAnswer. The reader list is shared
 * between addReader and the list route, so both take mutex_. The capture and match handlers are
 * static and see only the request, plus the reader copy held in their route.
 */
#include "tests/fingerprint_services/FakeDriverService.h"

#include <json/json.h>

#include <memory>
#include <sstream>

namespace fptest {

namespace {

std::string written(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Empty indentation makes the writer put the whole body on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool parsed(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Parse errors only make this return false; the error text is dropped.
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// The service's error answer: status 200 with a non-zero code, as the real one does.
tests::HttpResponse serviceError(int code) {
  Json::Value answer(Json::objectValue);
  answer["errCode"] = code;
  answer["errInfo"] = "request refused";
  return jsonAnswer(written(answer));
}

std::vector<std::string> splitAtComma(const std::string& text) {
  std::vector<std::string> pieces;
  std::stringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, ',')) pieces.push_back(piece);
  return pieces;
}

}  // namespace

tests::HttpResponse jsonAnswer(const std::string& body, int status) {
  tests::HttpResponse response;
  response.status = status;
  response.body = body;
  return response;
}

FakeDriverService::FakeDriverService() {
  // The activate route starts at status 200 with an errCode 0 body.
  setActivateStatus(200);
  // The list route captures this, so it reads readers_ at request time, and readers added later
  // appear in the list.
  server_.route("GET", "/getDeviceList", [this](const tests::HttpRequest&) { return deviceList(); });
  server_.route("POST", "/match/", [](const tests::HttpRequest& request) { return matchAnswer(request); });
}

void FakeDriverService::setActivateStatus(int status) {
  // Only 204 is answered with an empty body. Each call installs a new answer on the same route, so
  // the last status set is what "/activate" returns.
  server_.route("GET", "/activate", jsonAnswer(status == 204 ? "" : "{\"errCode\":0}", status));
}

void FakeDriverService::addReader(const FakeReader& reader) {
  {
    // The lock is released before server_.route is called, so mutex_ is never held while the
    // server is being changed.
    std::lock_guard<std::mutex> lock(mutex_);
    readers_.push_back(reader);
  }
  // The reader is captured by value. Adding a reader with the same serial installs its route
  // again, but it also appends a second entry to the device list.
  server_.route("GET", "/capture/" + reader.serial,
                [reader](const tests::HttpRequest& request) { return captureAnswer(reader, request); });
}

std::unique_ptr<VelqorDriverInterface> FakeDriverService::client() const {
  return std::make_unique<VelqorDriverInterface>(baseUrl(), portText());
}

tests::HttpResponse FakeDriverService::deviceList() const {
  Json::Value list(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const FakeReader& reader : readers_) {
    Json::Value entry(Json::objectValue);
    entry["vendorId"] = reader.vendorId;
    entry["productId"] = reader.productId;
    entry["serialNumber"] = reader.serial;
    entry["deviceName"] = "Brelvane fingerprint reader";
    list.append(entry);
  }
  return jsonAnswer(written(list));
}

tests::HttpResponse FakeDriverService::captureAnswer(const FakeReader& reader, const tests::HttpRequest& request) {
  // Both checks look for a substring anywhere in the query. A query lacking "templateFormat=2"
  // gets error 7 whatever else it holds.
  bool encrypted = request.query.find("encryptionEnabled=true") != std::string::npos;
  if (request.query.find("templateFormat=2") == std::string::npos) return serviceError(7);
  Json::Value answer(Json::objectValue);
  answer["errCode"] = 0;
  answer["isoTemplate"] = reader.isoTemplate;
  answer["isoImage"] = reader.isoImage;
  answer["quality"] = reader.quality;
  // sessionKey is added only when encryption was asked for, so a plain capture answer has no such
  // member.
  if (encrypted) answer["sessionKey"] = kSessionKey;
  return jsonAnswer(written(answer));
}

tests::HttpResponse FakeDriverService::matchAnswer(const tests::HttpRequest& request) {
  Json::Value body;
  // The body must be an object with string liveTemplate and dbTemplateList and a templateFormat
  // equal to 2. Otherwise the answer is error 5.
  if (!parsed(request.body, body) || !body.isObject() || !body["liveTemplate"].isString() ||
      !body["dbTemplateList"].isString() || body["templateFormat"] != 2) {
    return serviceError(5);
  }
  bool matched = false;
  // A match needs whole-string equality with one comma-separated piece. For example, "T2" against
  // "T1,T2,T3" matches, but "T" against "T1" does not.
  for (const std::string& stored : splitAtComma(body["dbTemplateList"].asString())) {
    matched = matched || stored == body["liveTemplate"].asString();
  }
  Json::Value answer(Json::objectValue);
  answer["errCode"] = 0;
  answer["matchResult"] = matched;
  return jsonAnswer(written(answer));
}

}  // namespace fptest
