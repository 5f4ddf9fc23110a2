/*
 * Prepares and clears the files on disk that the package tests work with. Paths start from the
 * current directory, which comes back with a closing backslash so that names can simply be
 * appended. A scratch directory wipes what an earlier run left behind, lives as long as its object
 * and is removed by the destructor through the same recursive delete. Failures to delete are not
 * reported, while reading and writing a file answer with a bool.
 */
#include "PackageTestUtil.h"

#include "package/PackageHandles.h"

std::wstring PackagePath(const std::wstring& name)
{
    return CurrentDirectory() + L"packages\\" + name;
}

bool ReadWholeFile(const std::wstring& path, std::string& content)
{
    CFileHandle hFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    if (!hFile.IsValid())
        return false;
    content.clear();
    char buffer[65536];
    DWORD cbRead = 0;
    while (ReadFile(hFile.Get(), buffer, sizeof(buffer), &cbRead, nullptr) && cbRead > 0)
        content.append(buffer, cbRead);
    return true;
}

bool WriteWholeFile(const std::wstring& path, const std::string& content)
{
    CFileHandle hFile(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD cbWritten = 0;
    // A write that stores fewer bytes than asked counts as failed.
    return hFile.IsValid() &&
           WriteFile(hFile.Get(), content.data(), static_cast<DWORD>(content.size()), &cbWritten,
                     nullptr) &&
           cbWritten == content.size();
}

void RemoveTree(const std::wstring& path)
{
    const DWORD dwAttributes = GetFileAttributesW(path.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        return;
    // Windows refuses to delete a read-only file, so the attribute goes first.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        DeleteFileW(path.c_str());
        return;
    }
    std::wstring base = path;
    if (!base.empty() && base.back() != L'\\')
        base += L'\\';
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((base + L"*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::wstring name = data.cFileName;
            // Following these two entries would recurse into the same directory and its parent.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = base + name;
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(hFind, &data));
        // An open search handle would keep the directory from going away below.
        FindClose(hFind);
    }
    RemoveDirectoryW(path.c_str());
}

std::wstring CurrentDirectory()
{
    WCHAR szDirectory[MAX_PATH];
    const DWORD cch = GetCurrentDirectoryW(MAX_PATH, szDirectory);
    std::wstring directory(szDirectory, cch);
    if (directory.empty() || directory.back() != L'\\')
        directory += L'\\';
    return directory;
}

ULONGLONG FileTimeValue(const FILETIME& ft)
{
    // The cast comes first because shifting a 32-bit value by 32 is undefined. High part 1 and low
    // part 2 give 0x100000002.
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

CScratchDir::CScratchDir(const std::wstring& name) : m_path(CurrentDirectory() + L"scratch_" + name)
{
    // Removing first gives an empty directory even after a run that ended without its destructor.
    RemoveTree(m_path);
    CreateDirectoryW(m_path.c_str(), nullptr);
    m_path += L'\\';
}

CScratchDir::~CScratchDir()
{
    RemoveTree(m_path);
}

std::vector<std::wstring> EntriesOf(const std::wstring& directory)
{
    std::vector<std::wstring> entries;
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((directory + L"*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return entries;
    do
    {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back(name);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return entries;
}
