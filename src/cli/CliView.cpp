/*
 * Sends everything out under the index last given to setFile, so setFile must come before the
 * first message about each file.
 */
#include "cli/CliView.h"

namespace trimora::cli {

CliView::CliView(OrderedOutput& output, std::string program, bool statusLines)
    : output(output), program(std::move(program)), statusLines(statusLines) {}

void CliView::setFile(size_t index, std::string path) {
    file = index;
    currentPath = std::move(path);
}

void CliView::print(const std::string& line) { output.write(file, Channel::Out, line + '\n'); }

void CliView::appendStatus(const std::string& line) {
    if (statusLines) {
        print(line);
    }
}

void CliView::showErrorBox(const std::string& message) {
    std::string text = program + ": ";
    // Before a file is set there is no path, and the text is just "program: message", without an
    // empty name between the colons.
    if (!currentPath.empty()) {
        text += currentPath + ": ";
    }
    output.write(file, Channel::Err, text + message + '\n');
}

void CliView::showProgress(uint64_t done, uint64_t total) { output.progress(file, done, total); }

}  // namespace trimora::cli
