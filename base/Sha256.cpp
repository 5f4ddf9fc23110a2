/*
 * Hashes data piece by piece through CNG, with one provider opened on first use and shared by all
 * hash objects. Each object carries a status that the constructor, Update and Finish pass along:
 * after the first failure the later calls do nothing but report it.
 */
#include "base/Sha256.h"

namespace {

// Opened once: opening a provider costs far more than a hash does.
BCRYPT_ALG_HANDLE Provider(NTSTATUS& status) {
  static NTSTATUS opened = 0;
  static const UniqueBcryptAlgorithm provider([] {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    opened = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return algorithm;
  }());
  // The open runs only once, so its status is kept in a static and handed to every later caller
  // too.
  status = opened;
  return provider.Get();
}

}  // namespace

CSha256::CSha256() {
  const BCRYPT_ALG_HANDLE provider = Provider(m_status);
  if (!BCRYPT_SUCCESS(m_status)) return;
  // No object buffer: CNG keeps the hash object itself (Windows 7 and later).
  BCRYPT_HASH_HANDLE hash = nullptr;
  m_status = ::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0);
  m_hash.Reset(hash);
}

bool CSha256::Update(const void* data, DWORD size) {
  if (BCRYPT_SUCCESS(m_status) && size != 0)
    m_status = ::BCryptHashData(m_hash.Get(), static_cast<PUCHAR>(const_cast<void*>(data)), size, 0);
  return BCRYPT_SUCCESS(m_status);
}

bool CSha256::Finish(BYTE (&digest)[kSha256Bytes]) {
  if (BCRYPT_SUCCESS(m_status)) m_status = ::BCryptFinishHash(m_hash.Get(), digest, kSha256Bytes, 0);
  m_hash.Reset();
  return BCRYPT_SUCCESS(m_status);
}

std::string CSha256::FinishHex() {
  BYTE digest[kSha256Bytes];
  return Finish(digest) ? LowerHex(digest, kSha256Bytes) : std::string();
}

std::string LowerHex(const BYTE* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xAF gives "af".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}
