#pragma once
// The handful of DER writers that SignedData needs. Each appends tag, length and content to the
// end of the given vector. Lengths use the shortest DER form up to four length octets.
#include <cstdint>
#include <vector>

void derAppendLength(std::vector<unsigned char>& out, uint64_t length);
// Big-endian integer bytes (at least one): redundant leading 00 bytes dropped, a 00 sign byte put
// in front when the first remaining byte has its high bit set.
void derAppendInteger(std::vector<unsigned char>& out, const std::vector<unsigned char>& integer);
void derAppendOid(std::vector<unsigned char>& out, const std::vector<unsigned char>& oidContent);
void derAppendSequence(std::vector<unsigned char>& out, const std::vector<unsigned char>& content);
void derAppendSet(std::vector<unsigned char>& out, const std::vector<unsigned char>& content);
// Constructed context-specific tag A0 | number (0-31).
void derAppendContextTag(std::vector<unsigned char>& out, int number, const std::vector<unsigned char>& content);
std::vector<unsigned char> derWrapSet(const std::vector<unsigned char>& content);
