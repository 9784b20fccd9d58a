#pragma once

#include <optional>
#include <string>

#include "files/FileCopy.h"

namespace trimora {

class RepairView;

// What a run does before it works on a deck: it removes what killed runs
// left beside the deck (and beside outputPath, when given), and meets a
// rollback journal an interrupted overwrite of the deck left. With act set
// (a run that may replace the deck) it finishes that overwrite under the
// deck's exclusive lock and says what it did in one status line; otherwise
// it only reports the journal. Returns the message the run must fail with
// (a journal not acted on, not honoured or not settled), or nothing to go on.
std::optional<std::string> settleInterruptedRepair(const std::string& path, bool act,
                                                   const std::string& outputPath, RepairView& view,
                                                   const StepHook& step);

// For a deck the driver could not read: when it does not start as a
// compound file and one of our backup names lies beside it where it lives,
// it may be someone's repair that was cut short, which only they can roll
// back. The message that says so and names the backup, or nothing.
std::optional<std::string> interruptedRepairText(int deckFd, const std::string& path);

}  // namespace trimora
