/*
 * Finds the handler for a message by walking the message maps from the object's own class up
 * through its bases. The first match wins, so a derived entry hides a base one.
 */
#include "framework/CCmdTarget.h"

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const {
  bool command = nMessage == WM_COMMAND;
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
    // A null pfnThunk ends each table, so every map needs such a last entry.
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfnThunk != nullptr; ++e) {
      if (e->nMessage != nMessage) continue;
      if (!command || (e->nCode == nCode && e->nID == nID)) return e;
    }
  }
  return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, UINT nCode) {
  const AFX_MSGMAP_ENTRY* e = FindMessageEntry(WM_COMMAND, nCode, nID);
  if (e == nullptr) return FALSE;
  e->pfnThunk(this, MAKEWPARAM(nID, nCode), 0);
  return TRUE;
}
