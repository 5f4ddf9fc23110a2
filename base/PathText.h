// Paths and texts as the whole tree handles them: separators, trimming,
// UTF-8, joining within MAX_PATH, comparing names, slash folding, the file
// test, and the readers of a program's own name on its command line.
#pragma once

#include <windows.h>

#include <string>

// ---- Separators

// A backslash or a slash: Windows takes both.
bool IsPathSeparator(wchar_t c);

// The path with every slash made a backslash.
std::wstring WithBackslashes(std::wstring path);

// ---- Texts

// White space (iswspace) removed from both ends.
std::wstring TrimWhiteSpace(const std::wstring& text);

// The text in UTF-8, for files that people and other programs read (logs).
// What is not UTF-16 (an unpaired surrogate) becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);
// UTF-8 read back as text; bytes that are not UTF-8 become U+FFFD.
std::wstring Utf8ToWide(const std::string& bytes);

// ---- Names and paths

// Equal as file names: the same text without regard to case, folded as the
// file system folds it (ordinal, not by the user's locale).
bool IsSamePathNoCase(const std::wstring& a, const std::wstring& b);

// Joins up to three parts into a buffer of MAX_PATH units. What does not fit
// with its terminator is refused, never cut: false, and the buffer empty.
bool JoinPath(LPWSTR out, LPCWSTR first, LPCWSTR second, LPCWSTR third = L"");

// The path names an existing file that is not a directory
// (GetFileAttributesW).
bool IsExistingFile(const std::wstring& path);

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
