#include "package/PackageSignature.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/Handles.h"
#include "base/Sha256.h"
#include "package/PackageFile.h"

namespace {

const DWORD kEndRecordSize = 22;
const DWORD kCommentLengthAt = 20;  // in the end record
const DWORD kMaxComment = 0xFFFF;
const BYTE kEndSignature[4] = {'P', 'K', 5, 6};
const DWORD kPrefixSize = sizeof(kSignaturePrefix) - 1;
const DWORD kSignatureBytes = 64;  // r and s
const DWORD kBase64Size = kSignatureCommentSize - kPrefixSize;
const DWORD kDigestBytes = kSha256Bytes;
// Big reads: under Wine each read costs a trip through its file layer.
const DWORD kHashChunk = 1 << 20;
// What BCryptVerifySignature returns for a signature that does not verify
// (STATUS_INVALID_SIGNATURE; ntstatus.h clashes with windows.h).
const NTSTATUS kStatusInvalidSignature = static_cast<NTSTATUS>(0xC000A000);

SignatureCheck Failed(SignatureCheck result, DWORD code, DWORD& error) {
  error = code;
  return result;
}

int Base64Value(BYTE c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The 64 bytes of the signature from its 88 characters of base64, in the one
// form that encodes them: 86 characters whose last four bits are zero, then
// "==".
bool DecodeSignature(const BYTE* text, BYTE (&signature)[kSignatureBytes]) {
  if (text[kBase64Size - 2] != '=' || text[kBase64Size - 1] != '=') return false;
  DWORD bits = 0, bitCount = 0, written = 0;
  for (DWORD i = 0; i < kBase64Size - 2; ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<DWORD>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      signature[written++] = static_cast<BYTE>(bits >> bitCount);
      bits &= (1u << bitCount) - 1;
    }
  }
  return written == kSignatureBytes && bits == 0;
}

// The SHA-256 of the first `covered` bytes of the file. False with the reason
// in failure and the Windows error or CNG status in error.
bool HashCovered(HANDLE file, ULONGLONG covered, BYTE (&digest)[kDigestBytes], SignatureCheck& failure, DWORD& error) {
  auto fail = [&](SignatureCheck reason, DWORD code) {
    failure = reason;
    error = code;
    return false;
  };
  CSha256 hash;
  if (!BCRYPT_SUCCESS(hash.Status())) return fail(SignatureCheck::NoVerifier, static_cast<DWORD>(hash.Status()));
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kHashChunk]);
  if (!buffer) return fail(SignatureCheck::Unreadable, ERROR_NOT_ENOUGH_MEMORY);
  for (ULONGLONG offset = 0; offset < covered;) {
    const DWORD chunk = static_cast<DWORD>(std::min<ULONGLONG>(kHashChunk, covered - offset));
    DWORD bytesRead = 0, readError = ERROR_SUCCESS;
    if (!ReadPackageAt(file, offset, buffer.get(), chunk, bytesRead, readError))
      return fail(SignatureCheck::Unreadable, readError);
    if (bytesRead != chunk) return fail(SignatureCheck::Unreadable, ERROR_HANDLE_EOF);
    if (!hash.Update(buffer.get(), chunk)) return fail(SignatureCheck::NoVerifier, static_cast<DWORD>(hash.Status()));
    offset += chunk;
  }
  if (!hash.Finish(digest)) return fail(SignatureCheck::NoVerifier, static_cast<DWORD>(hash.Status()));
  return true;
}

}  // namespace

const wchar_t* SignatureCheckName(SignatureCheck check) {
  // In the order of the enumeration.
  static const wchar_t* const kNames[] = {L"Valid",    L"Unsigned",   L"Malformed",
                                          L"Mismatch", L"Unreadable", L"NoVerifier"};
  const size_t index = static_cast<size_t>(check);
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : L"?";
}

SignatureCheck VerifyPackageSignature(HANDLE file, const BYTE* publicKey, DWORD publicKeySize, DWORD& error) {
  error = ERROR_SUCCESS;
  LARGE_INTEGER fileSize;
  if (!::GetFileSizeEx(file, &fileSize)) return Failed(SignatureCheck::Unreadable, ::GetLastError(), error);
  const ULONGLONG size = static_cast<ULONGLONG>(fileSize.QuadPart);
  if (size < kEndRecordSize) return SignatureCheck::Malformed;

  // The end record lies in the last 22 + 65535 bytes, its comment after it.
  const DWORD tailSize = static_cast<DWORD>(std::min<ULONGLONG>(size, kEndRecordSize + kMaxComment));
  std::unique_ptr<BYTE[]> tail(new (std::nothrow) BYTE[tailSize]);
  if (!tail) return Failed(SignatureCheck::Unreadable, ERROR_NOT_ENOUGH_MEMORY, error);
  DWORD bytesRead = 0;
  if (!ReadPackageAt(file, size - tailSize, tail.get(), tailSize, bytesRead, error)) return SignatureCheck::Unreadable;
  if (bytesRead != tailSize) return Failed(SignatureCheck::Unreadable, ERROR_HANDLE_EOF, error);

  // The last end record signature in the file is the end record, as zip
  // readers take it; whatever follows it must be exactly its comment. Bytes
  // added after a signed package would otherwise be a comment nobody signed.
  DWORD at = tailSize;
  for (DWORD i = tailSize - sizeof(kEndSignature) + 1; i-- > 0;) {
    if (memcmp(tail.get() + i, kEndSignature, sizeof(kEndSignature)) == 0) {
      at = i;
      break;
    }
  }
  if (at == tailSize || at + kEndRecordSize > tailSize) return SignatureCheck::Malformed;
  const DWORD commentLength = tail[at + kCommentLengthAt] | (static_cast<DWORD>(tail[at + kCommentLengthAt + 1]) << 8);
  if (at + kEndRecordSize + commentLength != tailSize) return SignatureCheck::Malformed;
  const BYTE* comment = tail.get() + at + kEndRecordSize;
  if (commentLength < kPrefixSize || memcmp(comment, kSignaturePrefix, kPrefixSize) != 0)
    return SignatureCheck::Unsigned;
  BYTE signature[kSignatureBytes];
  if (commentLength != kSignatureCommentSize || !DecodeSignature(comment + kPrefixSize, signature))
    return SignatureCheck::Malformed;

  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  UniqueBcryptAlgorithm ecdsa(algorithm);
  if (!BCRYPT_SUCCESS(status)) return Failed(SignatureCheck::NoVerifier, static_cast<DWORD>(status), error);
  BCRYPT_KEY_HANDLE keyHandle = nullptr;
  status = ::BCryptImportKeyPair(ecdsa.Get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &keyHandle, const_cast<PUCHAR>(publicKey),
                                 publicKeySize, 0);
  UniqueBcryptKey key(keyHandle);
  if (!BCRYPT_SUCCESS(status)) return Failed(SignatureCheck::NoVerifier, static_cast<DWORD>(status), error);

  BYTE digest[kDigestBytes];
  SignatureCheck failure = SignatureCheck::Unreadable;
  if (!HashCovered(file, size - commentLength, digest, failure, error)) return failure;
  status = ::BCryptVerifySignature(key.Get(), nullptr, digest, kDigestBytes, signature, kSignatureBytes, 0);
  if (BCRYPT_SUCCESS(status)) return SignatureCheck::Valid;
  if (status == kStatusInvalidSignature) return SignatureCheck::Mismatch;
  return Failed(SignatureCheck::NoVerifier, static_cast<DWORD>(status), error);
}
