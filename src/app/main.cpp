#include "app/CRepairApp.h"

wxIMPLEMENT_APP(trimora::CRepairApp);
