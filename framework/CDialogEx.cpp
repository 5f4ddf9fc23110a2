/*
 * Gives CDialogEx a message map without entries, based on CDialog's.
 */
#include "framework/CDialogEx.h"

BEGIN_MESSAGE_MAP(CDialogEx, CDialog)
END_MESSAGE_MAP()
