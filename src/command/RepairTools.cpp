#include "command/RepairCommand.h"
#include "files/PathText.h"
#include "files/UnlockedReplace.h"

namespace trimora {

RepairTools RepairTools::withFixer(Fixer fixer) {
    RepairTools tools;
    tools.fix = std::move(fixer);
    // Beside the destination, so the finished output can be linked there
    // instead of copied.
    tools.makeTempFile = [](const std::string& destination) {
        return std::make_unique<TempFile>(folderPart(destination));
    };
    tools.backUp = backUpDeck;
    tools.replace = replaceDeck;
    tools.saveAs = [](const std::string& from, const std::string& to, mode_t widest) {
        return saveAsNewFile(from, to, widest);
    };
    tools.learnFileSystem = trimora::learnFileSystem;
    tools.backUpOnShare = trimora::backUpOnShare;
    tools.replaceOnShare = trimora::replaceOnShare;
    return tools;
}

}  // namespace trimora
