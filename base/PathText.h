// Paths and texts as the whole tree handles them: separators, trimming,
// UTF-8, joining within MAX_PATH, comparing names, slash folding, the file
// test, the names Windows can hold, and the readers of a program's own name on
// its command line. Every rule is kept as it is because a caller relies on it,
// however odd it looks; a test pins each (PathText.* in
// tests/base/path_text_test.cpp unless another is named).
//
// rule                                           relied on by                       pinned by
// '\' and '/' both separate; WithBackslashes     ProgramPath; the updater's         SeparatorsTrimmingAnd-
//   makes '/' a '\' and folds nothing            top-folder test                    SlashFolding
// UTF-8 both ways; what is neither UTF-16 nor    the logs (LogFile); the tests'     Utf8BothWays
//   UTF-8 becomes U+FFFD                         records and fixture facts
// names equal ordinal, without case, and no      the update job's main-program      NamesCompareWithout-
//   more ("x." and "x", '/' and '\' differ)      match; the top-folder test         CaseOnly
// a file exists and is not a folder              the updater's package check; the   OnlyAFileIsAn-
//                                                registrar's component files        ExistingFile
// a name Windows keeps as given: no device       the update job, which fails an     NamesWindowsCannot-
//   name, no ':' < > " | ? *, no trailing        item Windows would store under     HoldAreRefused
//   dot or blank                                 another name
// own name: to its closing quote or the first    the updater, as the main program   TheThreeReadersOf-
//   space; unclosed, the whole line is left      starts it (ParseUpdateRequest)     AProgramsOwnName
// the same ends; unclosed, nothing is left;      the framework's restart            (the same)
//   the rest trimmed                             arguments (CWinApp)
// own name: to a blank or tab outside quotes;    the registrar's command            (the same)
//   the rest trimmed                             (CTavroRegisterDlg)
// backup path: "\\" folded twice, then '/'       the main program, which restores   BuildBackupPath.
//   made '\': C:/App/ -> C:\App\\bak_tavro.exe   Tavro.exe from bak_tavro.exe       FoldsTheSeparator-
//   (BuildBackupPath)                                                               TheFormatDoubles
// main program path: '/' made '\' first, then    the updater's install folder and   ParseUpdateRequest.
//   "\\" folded twice (NormaliseMainExePath,     its run-folder check               Table
//   updater/program/CommandLine.h)
#pragma once

#include <windows.h>

#include <string>

// ---- Separators

// A backslash or a slash: Windows takes both.
bool IsPathSeparator(wchar_t c);

// The path with every slash made a backslash.
std::wstring WithBackslashes(std::wstring path);
// A folder's path ending in a backslash (an empty one stays empty).
std::wstring EndingInBackslash(std::wstring folder);

// ---- Texts

// White space (iswspace) removed from both ends.
std::wstring TrimWhiteSpace(const std::wstring& text);

// The text in UTF-8, for files that people and other programs read (logs).
// What is not UTF-16 (an unpaired surrogate) becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);
// UTF-8 read back as text; bytes that are not UTF-8 become U+FFFD.
std::wstring Utf8ToWide(const std::string& bytes);

// Windows' own words for an error (FormatMessageW, in the system's
// language), on one line without its end; empty when Windows has none.
std::wstring WindowsErrorText(DWORD error);

// ---- Names and paths

// Equal as file names: the same text without regard to case, folded as the
// file system folds it (ordinal, not by the user's locale).
bool IsSamePathNoCase(const std::wstring& a, const std::wstring& b);

// The path names an existing file that is not a directory
// (GetFileAttributesW).
bool IsExistingFile(const std::wstring& path);

// ---- Paths longer than a call takes
//
// The path calls of Windows (CreateFileW, MoveFileExW, GetFileAttributesW...)
// take paths shorter than MAX_PATH. A longer one goes to the call in the
// "\\?\" form: "\\?\" and the full path, backslashes only.
constexpr size_t kPathCallLimit = MAX_PATH;

// The path as a call takes it: unchanged when shorter than limit, else in the
// "\\?\" form. Empty when the full path cannot be had, or names another
// machine.
std::wstring ForCall(const std::wstring& path, size_t limit = kPathCallLimit);

// ---- A program's own name on its command line
//
// Three readers of what follows a program's own name. They differ on purpose:
// each is the rule of the one program that reads it, and a caller that wrote
// its command line for that program relies on it.

// The updater's rule: a name that starts with a double quote ends at the next
// one, any other at the first space. Without a closing quote the whole line is
// left, whose first argument then reads as empty and is refused. Nothing is
// trimmed: the arguments are read on from here one by one.
std::wstring AfterOwnNameQuoteOrSpace(const std::wstring& commandLine);

// The framework's restart arguments: the same ends of the name, but without a
// closing quote nothing is left, and the rest is trimmed, so that a restart
// repeats exactly the arguments the program was given.
std::wstring ArgumentsAfterOwnNameQuoteOrSpace(const std::wstring& commandLine);

// The registrar's rule: the name ends at the first blank or tab outside
// double quotes, as Windows itself reads a program's name; the rest, trimmed,
// is the command the registrar runs.
std::wstring ArgumentsAfterOwnNameOutsideQuotes(const std::wstring& commandLine);

// ---- Names Windows can hold

// Whether every component of a relative path is a name that Windows keeps as
// given. Refused: a device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to
// LPT9, and COM and LPT with a superscript 1, 2 or 3), with or without an
// extension; a colon (it would name a stream of another file) or another
// character that no name may hold (control characters and < > " | ? *); a
// component that ends in a dot or a blank (Windows cuts those off, so the file
// would take another name). Separators are slash and backslash; empty
// components (doubled or trailing separators) are allowed.
bool IsPathWindowsCanHold(const wchar_t* path, size_t length);

// ---- The updater's paths: its backup, and its items' names under the
// install folder

// Replaces every pair of consecutive backslashes by one, in one left-to-right
// pass that does not rescan the backslash just written.
void FoldBackslashPairs(std::wstring& s);

// "<installDir>\bak_tavro.exe" (kBackupFileName) with the doubled separator folded away (two
// passes) and every slash made a backslash. Kept in this order on purpose,
// though "C:/App/" gives "C:\App\\bak_tavro.exe": the main program finds
// its backup by the same rule when it restores Tavro.exe.
std::wstring BuildBackupPath(const std::wstring& installDir);

// The full path of a name (separators, "." and doubled separators resolved),
// or the name itself when it cannot be resolved within 260 units.
std::wstring FullPath(const std::wstring& path);

// Whether two paths name the same file: their full paths (GetFullPathNameW:
// ".", "..", trailing dots and blanks resolved) equal without regard to case.
bool NamesTheSameFile(const std::wstring& a, const std::wstring& b);

// Whether an item's name begins with the top folder's name (item 0's),
// compared as the file system compares names (ordinal, without regard to
// case), with slash and backslash taken as the same separator.
bool HasTopFolderPrefix(const wchar_t* name, size_t length, const wchar_t* top, size_t topLength);

// Whether a relative item name holds a component of exactly two dots, between
// separators (slash or backslash) or at either end.
bool HasDotDotComponent(const wchar_t* name, size_t length);

// Builds "<installDir><relative name>" into the 260-unit target buffer, zeroed
// first. Returns false, with the buffer left empty, when the path and its
// terminator do not fit.
bool BuildTargetPath(const std::wstring& installDir, const wchar_t* relativeName, size_t length,
                     wchar_t (&target)[MAX_PATH]);
