#pragma once

#include <string>
#include <vector>

#include "command/RepairCommand.h"

namespace trimora::test {

// Remembers every call in order, as "status:…", "error:…", "info:…",
// "focus", "busy:on" and "busy:off".
class RecordingView : public RepairView {
public:
    void appendStatus(const std::string& line) override {
        events.push_back("status:" + line);
        statusLines.push_back(line);
    }
    void showErrorBox(const std::string& message) override { events.push_back("error:" + message); }
    void showInformationBox(const std::string& message) override { events.push_back("info:" + message); }
    void focusPathBox() override { events.push_back("focus"); }
    void setBusy(bool busy) override { events.push_back(busy ? "busy:on" : "busy:off"); }

    std::vector<std::string> events;
    std::vector<std::string> statusLines;  // the status box, one entry per line
};

}  // namespace trimora::test
