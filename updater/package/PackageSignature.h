// The vendor's signature of an update package, checked against a public key
// by Windows' CNG.
//
// The signature is the package's zip archive comment, so that the package
// stays an ordinary zip file: "TAVROSIG1:" and 88 characters of base64, the
// ECDSA P-256 signature (r and s, 32 big-endian bytes each) of the SHA-256 of
// every byte of the file before the comment. The end record, whose comment
// length is set before signing, is among those bytes. scripts/sign-package
// makes it.
#pragma once

#include <windows.h>

constexpr char kSignaturePrefix[] = "TAVROSIG1:";
constexpr DWORD kSignatureCommentSize = 98;  // the prefix and the base64 of 64 bytes

enum class SignatureCheck {
  Valid,       // made with the key, over every byte before it
  Unsigned,    // no comment, or a comment that is no signature of ours
  Malformed,   // no end record at the end of the file whose comment length
               // is the count of the bytes after it, or a signature that does
               // not decode
  Mismatch,    // does not verify: made with another key, or bytes changed since
  Unreadable,  // the file could not be read; error holds the Windows error
  NoVerifier,  // CNG refused the key or an algorithm; error holds its status
};

// The result's name, as the log writes it: "Valid", "Mismatch"...
const wchar_t* SignatureCheckName(SignatureCheck check);

// Checks the signature of the package open in file (for synchronous reading;
// read at offsets of its own) against publicKey, a BCRYPT_ECCPUBLIC_BLOB of
// a P-256 key. The end record is the last one of the file, as zip readers
// take it; anything after its comment, or a comment length that disagrees,
// makes the package Malformed.
SignatureCheck VerifyPackageSignature(HANDLE file, const BYTE* publicKey, DWORD publicKeySize, DWORD& error);
