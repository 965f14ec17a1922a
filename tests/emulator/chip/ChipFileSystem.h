// The applet's files: the master file 3F00 with EF.CardAccess (011C), 011E and the combined file
// C011, and the application directory 2ADF with the token's storage files (E000-E008, F000-F013).
// Transparent elementary files only; a selection is a current directory and a current file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "tests/emulator/chip/ChipApdu.h"

namespace velqor::chip {

constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kApplicationDirectory = 0x2ADF;
constexpr uint16_t kCardAccess = 0x011C;
constexpr uint16_t kDeviceInfoFile = 0xE002;
constexpr size_t kDeviceInfoLength = 376;

struct ChipFile {
  uint16_t parent = 0;
  bool directory = false;
  Bytes content;  // elementary files: their whole size
};

class ChipFileSystem {
 public:
  // The tree a provisioned chip holds, every file zero-filled except EF.CardAccess and C011.
  void buildProvisioned();
  void clear();
  bool empty() const { return files_.empty(); }

  // Back to the master file, no current elementary file.
  void resetSelection();
  void selectApplicationDirectory();

  // SELECT by file identifier: P1 00 (any file, 3F00 or empty data = master file), 01 (a directory
  // below the current one, or the master file), 02 (an elementary file of the current directory).
  uint16_t select(uint8_t p1, const Bytes& identifier);
  // READ BINARY of the current file at a 16-bit offset; `shortBy` takes bytes off the end.
  Bytes read(size_t offset, size_t expected, size_t shortBy);
  // UPDATE BINARY of the current file.
  uint16_t update(size_t offset, const Bytes& data);

  uint16_t currentDirectory() const { return directory_; }
  uint16_t currentFile() const { return file_; }
  std::optional<Bytes> content(uint16_t fileId) const;
  bool setContent(uint16_t fileId, const Bytes& content);
  // Creates (or replaces) an elementary file of `size` zero bytes under `parent`.
  void createFile(uint16_t fileId, uint16_t parent, size_t size);
  void createDirectory(uint16_t fileId, uint16_t parent);

 private:
  std::map<uint16_t, ChipFile> files_;
  uint16_t directory_ = kMasterFile;
  uint16_t file_ = 0;
};

}  // namespace velqor::chip
