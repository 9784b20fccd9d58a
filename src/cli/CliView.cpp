#include "cli/CliView.h"

#include <ostream>

namespace trimora::cli {

CliView::CliView(std::ostream& out, std::ostream& err, std::string program, bool statusLines)
    : out(out), err(err), program(std::move(program)), statusLines(statusLines) {}

void CliView::appendStatus(const std::string& line) {
    if (statusLines) {
        out << line << '\n' << std::flush;
    }
}

void CliView::showErrorBox(const std::string& message) {
    // stdout first, so a reader of both streams sees the lines in order.
    out << std::flush;
    err << program << ": ";
    if (!currentPath.empty()) {
        err << currentPath << ": ";
    }
    err << message << '\n' << std::flush;
}

}  // namespace trimora::cli
