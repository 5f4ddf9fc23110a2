// Resource identifiers of TavroUpdate.
#pragma once

#define IDR_MAINFRAME 128
#define IDD_TAVROUPDATE_DIALOG 102
#define IDC_UPDATE_PROGRESS 1000
#define IDC_UPDATE_STATUS 1001
// The vendor's public key for packages (RCDATA), in a build that has one.
#define IDR_PACKAGE_KEY 200
