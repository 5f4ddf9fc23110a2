// The calls through which an update, its undo and its recovery look at and
// change the install folder, and nothing else does. Each names one entry of
// a folder that the caller holds open: nothing here walks a path, so nothing
// follows a link or a junction on the way, and a folder that is held cannot
// be renamed or swapped for a link while it is used.
//
// Every call that changes the disk is one step. A test stands in for the
// real file system here and ends the process after any step it chooses:
// the states a crash can leave are then counted, not guessed.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/FileIdentity.h"
#include "base/Handles.h"

// ERROR_REPARSE_POINT_ENCOUNTERED, which mingw's headers lack: a junction or
// a link stands where the update would have to go through a folder.
constexpr DWORD kErrorLinkOnTheWay = 4395;

// What an entry is opened for.
enum class Access {
  Look,    // its attributes only
  Read,    // its data, for reading
  Write,   // its data, for writing (and flushing)
  Change,  // renaming, linking or deleting it, and its attributes and times
  Own,     // the journal: reading it, appending to it and deleting it, shared with readers only
};

// One entry of a folder, as its listing shows it.
struct FolderEntry {
  std::wstring name;
  DWORD attributes = 0;  // a link or junction has FILE_ATTRIBUTE_REPARSE_POINT
};

class IFileSystem {
 public:
  // ---- Looking: no step.

  // Opens the folder name inside parent. For a look it is held: nobody can
  // rename, move or delete it while the handle is open. For a change it is
  // opened to be removed. A link or junction there is refused with
  // kErrorLinkOnTheWay, and a name that is not a folder with
  // ERROR_DIRECTORY. parentPath is the parent's full path, ending in a
  // backslash: where a system opens a link to a folder as the folder it
  // points to, only the name shows what it is.
  virtual DWORD OpenFolder(HANDLE parent, const std::wstring& parentPath, const std::wstring& name, Access access,
                           UniqueHandle& folder) = 0;
  // Opens the file name inside folder, shared with everyone, never through a
  // link: a link at the name is opened as itself. A folder there is refused
  // (ERROR_DIRECTORY).
  virtual DWORD OpenFile(HANDLE folder, const std::wstring& name, Access access, UniqueHandle& file) = 0;
  // The attributes and times of an open file or folder.
  virtual DWORD QueryBasicInfo(HANDLE file, FILE_BASIC_INFO& info) = 0;
  // How many names an open file has. A file with more than one is never
  // written through, nor are its attributes or times changed: another name
  // of it may be anyone's file anywhere on the volume.
  virtual DWORD QueryLinks(HANDLE file, DWORD& links) = 0;
  // The open file's number on its volume, which stays with the file through
  // every rename (on the volumes whose numbers last: see StableFileIds).
  virtual DWORD QueryId(HANDLE file, ULONGLONG& id) = 0;
  // The entries of an open folder, "." and ".." left out.
  virtual DWORD ListFolder(HANDLE folder, std::vector<FolderEntry>& entries) = 0;
  // The file's data and what the system knows of it on the disk.
  virtual DWORD FlushFile(HANDLE file) = 0;
  // The volume that holds a folder, open for flushing its data and metadata
  // all at once (FlushFile). Its handle needs an administrator, which the
  // updater is; not every volume has one (no drive letter, no rights).
  virtual DWORD OpenVolume(const std::wstring& folder, UniqueHandle& volume) = 0;

  // ---- Changing: each call is one step.

  // Makes the folder name inside parent and holds it, as OpenFolder.
  virtual DWORD MakeFolder(HANDLE parent, const std::wstring& name, UniqueHandle& folder) = 0;
  // Makes the new file name inside folder, open for writing its data and for
  // renaming or deleting it, shared with nobody while it is written.
  virtual DWORD CreateFile(HANDLE folder, const std::wstring& name, UniqueHandle& file) = 0;
  // Gives an open file a second name inside folder.
  virtual DWORD Link(HANDLE file, HANDLE folder, const std::wstring& name) = 0;
  // Renames an open file to name inside folder; an existing file of that
  // name is replaced only when replace is set.
  virtual DWORD Rename(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) = 0;
  // Removes the name of an open file, or an open folder that is empty. The
  // name goes when the last handle to it is closed. A read-only file refuses
  // (ERROR_ACCESS_DENIED) unless evenReadOnly, which only newer systems grant
  // (ERROR_INVALID_PARAMETER elsewhere): its attribute is then left alone.
  virtual DWORD Delete(HANDLE file, bool evenReadOnly = false) = 0;
  // Sets an open file's attributes and times (zero leaves one as it is).
  virtual DWORD SetBasicInfo(HANDLE file, const FILE_BASIC_INFO& info) = 0;
  // Appends to an open file (at its file pointer: its end, unless cut back).
  virtual DWORD Append(HANDLE file, const std::string& bytes) = 0;
  // Cuts an open file back to size bytes; the next Append writes there.
  virtual DWORD CutBack(HANDLE file, ULONGLONG size) = 0;
  // Has Windows delete a file when it next starts: for an old file that a
  // running program still uses. The one call that needs a full path, since
  // Windows keeps it until then.
  virtual DWORD DeleteAtRestart(const std::wstring& path) = 0;

 protected:
  ~IFileSystem() = default;
};

// The real one: Windows' native file calls, each relative to the folder
// handle it is given.
class CWindowsFileSystem : public IFileSystem {
 public:
  DWORD OpenFolder(HANDLE parent, const std::wstring& parentPath, const std::wstring& name, Access access,
                   UniqueHandle& folder) override;
  DWORD OpenFile(HANDLE folder, const std::wstring& name, Access access, UniqueHandle& file) override;
  DWORD QueryBasicInfo(HANDLE file, FILE_BASIC_INFO& info) override;
  DWORD QueryLinks(HANDLE file, DWORD& links) override;
  DWORD QueryId(HANDLE file, ULONGLONG& id) override;
  DWORD ListFolder(HANDLE folder, std::vector<FolderEntry>& entries) override;
  DWORD FlushFile(HANDLE file) override;
  DWORD OpenVolume(const std::wstring& folder, UniqueHandle& volume) override;
  DWORD MakeFolder(HANDLE parent, const std::wstring& name, UniqueHandle& folder) override;
  DWORD CreateFile(HANDLE folder, const std::wstring& name, UniqueHandle& file) override;
  DWORD Link(HANDLE file, HANDLE folder, const std::wstring& name) override;
  DWORD Rename(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) override;
  DWORD Delete(HANDLE file, bool evenReadOnly) override;
  DWORD SetBasicInfo(HANDLE file, const FILE_BASIC_INFO& info) override;
  DWORD Append(HANDLE file, const std::string& bytes) override;
  DWORD CutBack(HANDLE file, ULONGLONG size) override;
  DWORD DeleteAtRestart(const std::wstring& path) override;
};

// Opens the install folder itself, as any program opens a path (a link on
// the way to it is followed: what counts is what lies below it), and holds
// it as OpenFolder does.
DWORD OpenInstallFolder(const std::wstring& path, UniqueHandle& folder);

// Whether a volume keeps a file's number through renames: NTFS does; FAT
// numbers a file by where its entry lies, which a rename can move.
bool StableFileIds(HANDLE onVolume);
