#include <cstring>
#include <iostream>

#include "app/CRepairApp.h"
#include "errors/Translation.h"

wxIMPLEMENT_APP_NO_MAIN(trimora::CRepairApp);

// wxWidgets needs a display before it reads the command line; asking for the
// version must work without one (in a terminal over ssh, in scripts).
int main(int argc, char** argv)
{
    trimora::setUpTranslation();
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::cout << "trimora-repair " << TRIMORA_VERSION << '\n';
        return 0;
    }
    wxDISABLE_DEBUG_SUPPORT();
    return wxEntry(argc, argv);
}
