/*
 * Combines a caller's fixer with the regular temporary file and copy functions; a fixRequest can
 * be added afterwards.
 */
#include "repair/command/RepairCommand.h"

namespace trimora {

RepairTools RepairTools::withFixer(Fixer fixer) {
    RepairTools tools;
    tools.fix = std::move(fixer);
    tools.makeTempFile = [] { return std::make_unique<TempFile>(); };
    tools.backUp = backUpDeck;
    tools.replace = replaceDeck;
    tools.saveAs = saveAsNewFile;
    return tools;
}

}  // namespace trimora
