// The Windows base types that the minidriver, key storage provider and CryptoAPI provider
// interfaces are written in, declared here with the sizes the 64-bit Windows ABI gives them.
// pcsc-lite declares its own DWORD and LONG (8 bytes on Linux): PC/SC is reached only through
// platform/pcsc, never with these types.
#pragma once

#include <cstddef>
#include <cstdint>


using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using HRESULT = int32_t;
using NTSTATUS = int32_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using WCHAR = char16_t;

using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The calling convention of every Windows entry point; the x86-64 System V convention here.
#define WINAPI

static_assert(sizeof(BYTE) == 1 && sizeof(WORD) == 2 && sizeof(DWORD) == 4);
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(HRESULT) == 4 && sizeof(NTSTATUS) == 4);
static_assert(sizeof(WCHAR) == 2, "Windows wide characters are UTF-16 code units");
static_assert(sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8 && sizeof(PVOID) == 8,
              "the declarations follow the 64-bit Windows ABI");
