// The owners of Win32 handles, for the whole tree: the framework, the package
// reader, both programs and the tests. Each closes what it holds when it goes
// out of scope, so every early return frees what it took, and no handle is
// ever closed by hand.
#pragma once

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>

// How a kind of handle is typed, tested and closed.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};

struct FindHandleTraits {
  using Handle = HANDLE;
  static bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { ::FindClose(h); }
};

struct RegKeyTraits {
  using Handle = HKEY;
  static bool IsValid(HKEY h) { return h != nullptr; }
  static void Close(HKEY h) { ::RegCloseKey(h); }
};

// CNG's objects (link with bcrypt). Their handles are typed alike, so each
// kind has its own traits.
struct BcryptAlgorithmTraits {
  using Handle = BCRYPT_ALG_HANDLE;
  static bool IsValid(BCRYPT_ALG_HANDLE h) { return h != nullptr; }
  static void Close(BCRYPT_ALG_HANDLE h) { ::BCryptCloseAlgorithmProvider(h, 0); }
};

struct BcryptKeyTraits {
  using Handle = BCRYPT_KEY_HANDLE;
  static bool IsValid(BCRYPT_KEY_HANDLE h) { return h != nullptr; }
  static void Close(BCRYPT_KEY_HANDLE h) { ::BCryptDestroyKey(h); }
};

struct BcryptHashTraits {
  using Handle = BCRYPT_HASH_HANDLE;
  static bool IsValid(BCRYPT_HASH_HANDLE h) { return h != nullptr; }
  static void Close(BCRYPT_HASH_HANDLE h) { ::BCryptDestroyHash(h); }
};

// A view of a file mapping, from MapViewOfFile.
struct MappedViewTraits {
  using Handle = const void*;
  static bool IsValid(const void* h) { return h != nullptr; }
  static void Close(const void* h) { ::UnmapViewOfFile(h); }
};

// A single owner of one handle; movable, not copyable. Empty is nullptr:
// INVALID_HANDLE_VALUE, which CreateFileW and FindFirstFileW return on
// failure, is taken as no handle.
template <typename Traits>
class UniqueHandleT {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandleT() = default;
  explicit UniqueHandleT(Handle h) : m_h(Traits::IsValid(h) ? h : nullptr) {}
  ~UniqueHandleT() { Reset(); }

  UniqueHandleT(const UniqueHandleT&) = delete;
  UniqueHandleT& operator=(const UniqueHandleT&) = delete;
  UniqueHandleT(UniqueHandleT&& other) noexcept : m_h(other.Release()) {}
  UniqueHandleT& operator=(UniqueHandleT&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  Handle Get() const { return m_h; }
  bool IsValid() const { return m_h != nullptr; }
  explicit operator bool() const { return IsValid(); }

  // Closes the handle held now and takes h (INVALID_HANDLE_VALUE counts as none).
  void Reset(Handle h = nullptr) {
    if (m_h != nullptr) Traits::Close(m_h);
    m_h = Traits::IsValid(h) ? h : nullptr;
  }

  // Gives the handle up without closing it.
  Handle Release() {
    Handle h = m_h;
    m_h = nullptr;
    return h;
  }

 private:
  Handle m_h = nullptr;
};

// Kernel objects closed with CloseHandle: files, processes, threads, events,
// snapshots.
using UniqueHandle = UniqueHandleT<KernelHandleTraits>;
// Searches opened with FindFirstFileW.
using UniqueFindHandle = UniqueHandleT<FindHandleTraits>;
// Views of file mappings.
using UniqueMappedView = UniqueHandleT<MappedViewTraits>;
// Registry keys.
using UniqueRegKey = UniqueHandleT<RegKeyTraits>;
// CNG's algorithm providers, keys and hash objects.
using UniqueBcryptAlgorithm = UniqueHandleT<BcryptAlgorithmTraits>;
using UniqueBcryptKey = UniqueHandleT<BcryptKeyTraits>;
using UniqueBcryptHash = UniqueHandleT<BcryptHashTraits>;

// COM for the current thread, as a single-threaded apartment; released on scope
// exit only if this object's initialisation succeeded. Link with ole32.
class ScopedCoInitialize {
 public:
  ScopedCoInitialize() : m_hr(::CoInitialize(nullptr)) {}
  ~ScopedCoInitialize() {
    if (SUCCEEDED(m_hr)) ::CoUninitialize();
  }
  ScopedCoInitialize(const ScopedCoInitialize&) = delete;
  ScopedCoInitialize& operator=(const ScopedCoInitialize&) = delete;

  HRESULT Result() const { return m_hr; }

 private:
  HRESULT m_hr;
};
