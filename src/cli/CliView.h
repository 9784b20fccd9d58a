#pragma once

#include <iosfwd>
#include <string>

#include "repair/command/RepairCommand.h"

namespace trimora::cli {

// The command's view on a terminal: status lines on standard output (unless
// JSON replaces them), error texts on standard error. Information boxes
// repeat a status line, so they print nothing.
class CliView : public RepairView {
public:
    CliView(std::ostream& out, std::ostream& err, std::string program, bool statusLines);

    // The file the next messages are about, named in error texts.
    void setCurrentPath(std::string path) { currentPath = std::move(path); }

    void appendStatus(const std::string& line) override;
    void showErrorBox(const std::string& message) override;
    void showInformationBox(const std::string&) override {}
    void focusPathBox() override {}
    void setBusy(bool) override {}

private:
    std::ostream& out;
    std::ostream& err;
    std::string program;
    bool statusLines;
    std::string currentPath;
};

}  // namespace trimora::cli
