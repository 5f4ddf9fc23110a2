// The registrar's application object: starts the registrar window and ends
// the program when it closes.
#pragma once

#include "framework/Framework.h"

class CTavroRegisterApp : public CWinApp {
 public:
  CTavroRegisterApp();
  ~CTavroRegisterApp() override;

  // Runs the window; returns FALSE so that the program ends when it closes.
  // The exit code is 0 when the registration was proved, else 1.
  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};

extern CTavroRegisterApp theApp;
