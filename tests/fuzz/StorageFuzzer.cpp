// libFuzzer harness for the storage layer: any input must end in success or
// in an Exception, never in a crash, a sanitizer report or a hang, and leave
// no temporary file and no open descriptor. Run by scripts/fuzz.sh.

#include <cstdint>
#include <string>

#include "FuzzWorkspace.h"
#include "errors/Exception.h"
#include "storage/OLEStorage.h"

namespace {

void exercise(const std::string& input, const std::string& output) {
    trimora::OLEStorage storage;
    storage.open(input);
    for (const char* name : {"Current User", "PowerPoint Document", "\x05SummaryInformation"}) {
        trimora::OLEStream stream;
        if (!stream.open(storage, name)) {
            continue;
        }
        uint8_t buffer[4096];
        uint64_t left = stream.getSize();
        while (left > 0) {
            left -= stream.read(buffer, sizeof buffer);
        }
    }
    storage.create(output);
    storage.copyRemainingElements();
    storage.commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const trimora::fuzz::Workspace& workspace = trimora::fuzz::Workspace::forProcess();
    workspace.prepare(data, size);
    const trimora::fuzz::Footprint before(workspace);
    try {
        exercise(workspace.inputPath(), workspace.outputPath());
    } catch (const trimora::Exception&) {
        // Refusing the input is a correct answer.
    }
    workspace.removeOutput();
    before.expectSame(trimora::fuzz::Footprint(workspace));
    return 0;
}
