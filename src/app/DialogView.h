#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "command/RepairCommand.h"

namespace trimora {

// What the dialog shows beyond a single run of the Repair command: lines
// that arrive together, and where a run of several files has got to.
class DialogView : public RepairView {
public:
    // Several status lines at once, so thousands of them cost one update
    // of the box rather than one each.
    virtual void appendStatusLines(const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines) {
            appendStatus(line);
        }
    }
    // The file being repaired, counted from 1, out of total; 0 of 0 when
    // the files are being gathered or the run is over.
    virtual void showFileNumber(size_t /*number*/, size_t /*total*/) {}
};

}  // namespace trimora
