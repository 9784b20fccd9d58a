#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app/DialogView.h"
#include "command/RepairCommand.h"

namespace trimora {

// Repairs the files and folders given, one file after the other, on the
// thread that calls it. Each file shows its status lines as a single repair
// does, and the batch ends with one message box that sums it up. When the
// items come to a single file (nothing skipped), that file is repaired
// exactly as on its own. stop ends the batch at the next safe point: the
// file being repaired ends as the driver leaves it, the rest are untouched.
void repairBatch(DialogView& view, const RepairTools& tools, const std::atomic<bool>& stop,
                 const std::vector<std::string>& items);

}  // namespace trimora
