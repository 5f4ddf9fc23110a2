// Framework services that our programs start as usual but that have nothing to
// do here: control hosting, the shell manager, the visual manager and the
// control-bar state. They exist so that the start-up code reads as it should.
#pragma once

// Hosting of ActiveX controls in dialogs: our dialogs host none.
inline void AfxEnableControlContainer() {}

// Releases the control-bar and visual-manager state: there is none to release.
inline void ControlBarCleanUp() {}

// The shell manager exists while the window runs and does nothing.
class CShellManager {};

// A class's run-time record, enough to name a class.
struct CRuntimeClass {
  const char* m_lpszClassName;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

// The visual manager: our windows draw with the native look, which is what
// CMFCVisualManagerWindows asks for, so choosing it changes nothing.
class CMFCVisualManager {
 public:
  static void SetDefaultManager(CRuntimeClass* /*pRTI*/) {}
};

class CMFCVisualManagerWindows : public CMFCVisualManager {
 public:
  static inline CRuntimeClass classCMFCVisualManagerWindows = {"CMFCVisualManagerWindows"};
};
