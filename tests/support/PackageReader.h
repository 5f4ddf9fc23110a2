// The package reader as the tests drive it: an owner for an opened package.
// Header only: the tests that include it link the reader themselves.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "package/PackageArchive.h"

using ArchivePtr = std::unique_ptr<CPackageArchive>;

// CPackageArchive::Open, owned; null when the package cannot be opened.
inline ArchivePtr OpenArchive(const std::wstring& path) { return ArchivePtr(CPackageArchive::Open(path.c_str())); }
