#include <cstring>
#include <iostream>

#include "app/CRepairApp.h"
#include "errors/Translation.h"
#include "io/StandardDescriptors.h"

wxIMPLEMENT_APP_NO_MAIN(trimora::CRepairApp);

// wxWidgets needs a display before it reads the command line; asking for the
// version must work without one (in a terminal over ssh, in scripts).
int main(int argc, char** argv)
{
    // Launchers may start us with descriptors 0-2 closed; the toolkit's
    // warnings on standard error must not land in a file we open later.
    trimora::ClosedStandardDescriptors closed;
    if (!trimora::openStandardDescriptors(closed)) {
        return 2;
    }
    trimora::setUpTranslation();
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::cout << "trimora-repair " << TRIMORA_VERSION << '\n';
        return 0;
    }
    wxDISABLE_DEBUG_SUPPORT();
    return wxEntry(argc, argv);
}
