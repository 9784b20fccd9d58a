#pragma once

#include <cstdint>
#include <string>

#include "cli/OrderedOutput.h"
#include "command/RepairCommand.h"

namespace trimora::cli {

// One job's view of the command: status lines on standard output (unless
// JSON replaces them), error texts on standard error, progress on the
// terminal's status line, all through the run's ordered output. Information
// boxes repeat a status line, so they print nothing.
class CliView : public RepairView {
public:
    CliView(OrderedOutput& output, std::string program, bool statusLines);

    // The file the next messages are about: its place in the run, and its
    // path as error texts name it.
    void setFile(size_t index, std::string path);

    // A line of this file's report of its own (JSON, shape lists).
    void print(const std::string& line);

    void appendStatus(const std::string& line) override;
    void showErrorBox(const std::string& message) override;
    void showInformationBox(const std::string&) override {}
    void focusPathBox() override {}
    void setBusy(bool) override {}
    void showProgress(uint64_t done, uint64_t total) override;

private:
    OrderedOutput& output;
    std::string program;
    bool statusLines;
    size_t file = 0;
    std::string currentPath;
};

}  // namespace trimora::cli
