#pragma once
// The first "-----BEGIN ...-----" block of a text, base64-decoded. Line breaks and blanks inside
// the block are skipped; any other character outside the base64 alphabet refuses the block.
#include <cstddef>
#include <vector>

// Empty when the text holds no complete block (BEGIN line, body, END line) or the body is not
// base64.
std::vector<unsigned char> decodeFirstPemBlock(const unsigned char* text, size_t length);
