// Staging a package: every item after the top folder becomes a folder or a
// staged file of the transaction, in the package's order. A file item's work
// (checking whether its target holds its data already, inflating it, closing
// its file) runs on a few threads, each reading the package through a reader
// and a handle of its own, while the staging thread goes on with the next
// items: both cores inflate, and a close that a virus scanner holds up holds
// up no other item.
#pragma once

#include <windows.h>

#include <string>

#include "release/ReleaseRecord.h"
#include "job/UpdateJob.h"
#include "package/PackageArchive.h"
#include "transaction/UpdateTransaction.h"

// Stages items 1 to n-1 of archive under the install folder through
// transaction, driving the view's progress and status. package is the
// package file the archive reads (each thread opens it again). workers: the
// threads at most; with none the staging thread does every item's work
// itself. With a release record, every file item must be a file the record
// names, with the size and SHA-256 it gives, and every file it names must be
// an item; the record's own item is not staged. False at the first item
// that fails, the earliest in the package being the one told in result.
bool StagePackage(CPackageArchive& archive, HANDLE package, const std::wstring& installDir,
                  CUpdateTransaction& transaction, IUpdateView& view, size_t workers, const ReleaseRecord* record,
                  UpdateResult& result);

// Whether an item's relative name may be written at all: a name that the
// updater keeps for itself in the install folder, or that Windows would take
// as another name, fails the item.
bool IsAcceptableName(const std::wstring& relative);
