/*
 * Keeps the class record last passed to SetDefaultManager in one pointer for the whole process,
 * null at first and again after ControlBarCleanUp.
 */
#include "framework/Stubs.h"

namespace {
CRuntimeClass* g_pDefaultManager = nullptr;
}

CRuntimeClass CMFCVisualManager::classCMFCVisualManager = {"CMFCVisualManager"};
CRuntimeClass CMFCVisualManagerWindows::classCMFCVisualManagerWindows = {"CMFCVisualManagerWindows"};

void CMFCVisualManager::SetDefaultManager(CRuntimeClass* pRTI) { g_pDefaultManager = pRTI; }

CRuntimeClass* CMFCVisualManager::GetDefaultManagerClass() { return g_pDefaultManager; }

void ControlBarCleanUp() { g_pDefaultManager = nullptr; }
