#pragma once
// The common toolbox of small conversions and platform queries. Stateless: any instance serves,
// from any thread.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Utils {
 public:
  Utils();
  virtual ~Utils();

  std::vector<std::string> split(std::string text, std::string delimiter);
  std::string replaceAll(std::string text, std::string from, std::string to);
  std::string join(std::vector<std::string>& pieces, std::string separator);
  void zeroMemory(void* buffer, size_t length);
  void copyString(char** target, const char* source);
  int64_t currentTimeMillis();
  uint32_t getProcessId();
  std::string generateUUID();
  std::string generateId(int length);
  std::vector<unsigned char> intToBytes(int value, int length);
  std::string bytesToHex(const unsigned char* data, int length);
  std::string bytesToHexSpaced(const unsigned char* data, int length);
  std::vector<unsigned char> hexToBytes(std::string& hex);
  std::string getEnv(std::string& name);
  bool fileExists(const char* path);
  bool parseJson(Json::Value& root, const char* text);
  std::string jsonToString(Json::Value& value);
  std::vector<unsigned char> base64DecodeWithAlphabet(const char* text, std::string alphabet);
  std::vector<unsigned char> base64Decode(const char* text);
  void sleepMs(uint32_t milliseconds);
  std::string getModuleDirectory();
  std::vector<int> splitVersion(std::string& version);
  int compareVersion(std::string& a, std::string& b);

  // The signed-in user's login name; empty when it cannot be had.
  std::string getUserName();
  // Removes the six whitespace characters from both ends, in place; returns the text.
  std::string& trim(std::string& text);
  // The whole content of a regular file of at most 1 MiB; empty for anything else (a folder, a
  // device, a larger or unreadable file), which callers treat as unreadable.
  std::vector<unsigned char> readFile(std::string path);

  // The six whitespace characters (blank, tab, line feed, carriage return, form feed, vertical
  // tab) for callers that trim text.
  const char* whitespace() const { return whitespace_; }

 private:
  const char* whitespace_;
};
