#pragma once

#include <windows.h>

#include "base/PathText.h"

// Plain path helpers of the reader. Every path fits MAX_PATH units with its
// terminator; what does not fit is refused, never cut.

// A target is absolute when it starts with a separator or a drive ("X:").
bool IsAbsoluteTarget(LPCWSTR target);

// Length of the directory part of a target: everything up to and including
// its last separator (0 when it has none). The file name follows it.
size_t DirectoryPartLength(LPCWSTR target);
