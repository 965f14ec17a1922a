/*
 * Keeps the chip's file tree in a map keyed by file id; each entry records its parent, whether it
 * is a directory, and its fixed-size content. The selection is a current directory plus a current
 * elementary file, where 0 means none. select moves that selection, and read and update act only
 * on the selected file, answering with status words. content and setContent bypass the selection
 * for setup and inspection, and buildProvisioned lays the whole tree down from a table of id
 * ranges.
 */
#include "tests/emulator/chip/ChipFileSystem.h"

#include <algorithm>

namespace velqor::chip {

namespace {

// Ids first to last inclusive share one parent and size; for example, F000-F009 makes ten files of
// 4096 bytes.
struct FileLayout {
  uint16_t first;
  uint16_t last;
  uint16_t parent;
  size_t size;
};

// Sizes as provisioning creates them.
constexpr FileLayout kProvisionedFiles[] = {
    {0x011C, 0x011C, kMasterFile, 22},          {0x011E, 0x011E, kMasterFile, 4096},
    {0xC011, 0xC011, kMasterFile, 16},          {0xE000, 0xE000, kApplicationDirectory, 4096},
    {0xF000, 0xF009, kApplicationDirectory, 4096}, {0xE001, 0xE001, kApplicationDirectory, 5120},
    {0xE008, 0xE008, kApplicationDirectory, 64752}, {0xE003, 0xE006, kApplicationDirectory, 4096},
    {0xE007, 0xE007, kApplicationDirectory, 6144}, {0xF00A, 0xF013, kApplicationDirectory, 1024},
    {0xE002, 0xE002, kApplicationDirectory, 4096},
};

// PACEInfo: id-PACE-ECDH-GM-AES-CBC-CMAC-128, version 2, brainpoolP256r1.
const Bytes kCardAccessContent = {0x31, 0x14, 0x30, 0x12, 0x06, 0x0A, 0x04, 0x00, 0x7F, 0x00, 0x07,
                                  0x02, 0x02, 0x04, 0x02, 0x02, 0x02, 0x01, 0x02, 0x02, 0x01, 0x0D};
// Same length as C011 in the table, so it overwrites that file's whole content.
const Bytes kComboContent = {0x00, 0x0E, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

// clear runs first so a rebuild drops earlier files and resets the selection. setContent runs
// after creation because it only writes into files that already exist.
void ChipFileSystem::buildProvisioned() {
  clear();
  createDirectory(kMasterFile, 0);
  createDirectory(kApplicationDirectory, kMasterFile);
  for (const FileLayout& wanted : kProvisionedFiles) {
    // With a 32-bit counter, id <= last still terminates even if a range ended at 0xFFFF.
    for (uint32_t id = wanted.first; id <= wanted.last; ++id) createFile(static_cast<uint16_t>(id), wanted.parent, wanted.size);
  }
  setContent(kCardAccess, kCardAccessContent);
  setContent(0xC011, kComboContent);
}

void ChipFileSystem::clear() {
  files_.clear();
  resetSelection();
}

void ChipFileSystem::resetSelection() {
  directory_ = kMasterFile;
  file_ = 0;
}

void ChipFileSystem::selectApplicationDirectory() {
  // Falls back to the master file when the tree has no 2ADF.
  directory_ = files_.count(kApplicationDirectory) ? kApplicationDirectory : kMasterFile;
  file_ = 0;
}

// Replacing an existing id discards its old content.
void ChipFileSystem::createFile(uint16_t fileId, uint16_t parent, size_t size) {
  files_[fileId] = ChipFile{parent, false, Bytes(size, 0)};
}

void ChipFileSystem::createDirectory(uint16_t fileId, uint16_t parent) { files_[fileId] = ChipFile{parent, true, {}}; }

// With P1 00, a file is found by id anywhere in the tree. P1 01 and 02 require the file to be of
// the wanted kind and directly under the current directory. Selecting an elementary file also
// makes its parent current. For example, from 3F00, P1 02 E002 gives 6A82 because E002 lies under
// 2ADF, while P1 00 E002 succeeds and makes 2ADF current.
uint16_t ChipFileSystem::select(uint8_t p1, const Bytes& identifier) {
  if (p1 > 0x02) return sw::kWrongParameters;
  if (files_.empty()) return sw::kNotFound;
  if (identifier.empty() && p1 == 0x00) {
    resetSelection();
    return sw::kSuccess;
  }
  if (identifier.size() != 2) return sw::kWrongLength;
  // File ids are big-endian.
  const uint16_t id = static_cast<uint16_t>(identifier[0] << 8 | identifier[1]);
  if (id == kMasterFile && p1 != 0x02) {
    resetSelection();
    return sw::kSuccess;
  }
  auto found = files_.find(id);
  if (found == files_.end()) return sw::kNotFound;
  const ChipFile& file = found->second;
  const bool wantDirectory = p1 == 0x01;
  if (p1 != 0x00 && (file.directory != wantDirectory || file.parent != directory_)) return sw::kNotFound;
  if (file.directory) {
    directory_ = id;
    file_ = 0;
  } else {
    directory_ = file.parent;
    file_ = id;
  }
  return sw::kSuccess;
}

// The status is decided before shortBy trims the data. For a 4096-byte file, offset 4090 and
// expected 10 leave 6 available, so the status is 6282; shortBy 2 then returns 4 bytes, still with
// 6282. An offset at or past the end gives 6B00.
Bytes ChipFileSystem::read(size_t offset, size_t expected, size_t shortBy) {
  if (file_ == 0) return answer(sw::kNoCurrentFile);
  const Bytes& content = files_[file_].content;
  if (offset >= content.size()) return answer(sw::kOffsetOutside);
  const size_t available = content.size() - offset;
  size_t count = std::min(expected, available);
  const uint16_t status = count < expected ? sw::kEndOfFile : sw::kSuccess;
  count -= std::min(count, shortBy);
  return answer(Bytes(content.begin() + static_cast<long>(offset), content.begin() + static_cast<long>(offset + count)),
                status);
}

// Writes must fit entirely inside the file, because files never grow. For a 16-byte file, offset
// 10 accepts 6 bytes but answers 6700 for 7.
uint16_t ChipFileSystem::update(size_t offset, const Bytes& data) {
  if (file_ == 0) return sw::kNoCurrentFile;
  Bytes& content = files_[file_].content;
  if (data.empty()) return sw::kWrongLength;
  if (offset >= content.size()) return sw::kOffsetOutside;
  if (data.size() > content.size() - offset) return sw::kWrongLength;
  std::copy(data.begin(), data.end(), content.begin() + static_cast<long>(offset));
  return sw::kSuccess;
}

// Returns a copy; missing ids and directories give nullopt.
std::optional<Bytes> ChipFileSystem::content(uint16_t fileId) const {
  auto found = files_.find(fileId);
  if (found == files_.end() || found->second.directory) return std::nullopt;
  return found->second.content;
}

// Writes from offset 0 and leaves the rest of the old content in place; content larger than the
// file is refused.
bool ChipFileSystem::setContent(uint16_t fileId, const Bytes& content) {
  auto found = files_.find(fileId);
  if (found == files_.end() || found->second.directory || content.size() > found->second.content.size()) return false;
  std::copy(content.begin(), content.end(), found->second.content.begin());
  return true;
}

}  // namespace velqor::chip
