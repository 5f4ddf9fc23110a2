// SHA-256 by Windows' CNG, fed in pieces: the signature of a package, and
// every file of a release checked against its record.
#pragma once

#include <windows.h>

#include <string>

#include "base/Handles.h"

constexpr DWORD kSha256Bytes = 32;

class CSha256 {
 public:
  // A hash of its own over the one algorithm provider of the process, which
  // CNG lets every thread share. Status() says whether it could be made.
  CSha256();
  CSha256(const CSha256&) = delete;
  CSha256& operator=(const CSha256&) = delete;

  // STATUS_SUCCESS (0), or CNG's status of the first call that failed.
  NTSTATUS Status() const { return m_status; }
  bool Update(const void* data, DWORD size);
  // The digest; the hash takes no more data afterwards.
  bool Finish(BYTE (&digest)[kSha256Bytes]);
  // The digest as 64 lowercase hex digits; empty when it failed.
  std::string FinishHex();

 private:
  UniqueBcryptHash m_hash;
  NTSTATUS m_status = 0;
};

// Bytes as lowercase hex digits.
std::string LowerHex(const BYTE* bytes, size_t size);
