// libFuzzer harness for --compare. The input is a deck; the harness repairs
// it, flips a few bytes of the repair (where and how the input's last bytes
// say) and compares the deck with the flipped copy. Whatever the comparison
// proves, the repair's own reader must read alike: the same outcome and
// shapes when it checks the copy, the same persist objects and the same
// shape tables as in the unflipped repair. A proof that holds for a file the
// repair reads otherwise aborts, so libFuzzer keeps the input. Run by
// scripts/fuzz.sh.

#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "FuzzWorkspace.h"
#include "io/FileStreams.h"
#include "io/LittleEndian.h"
#include "ppt/Document.h"
#include "ppt/PersistDirectory.h"
#include "ppt/PowerPointPresentation.h"
#include "ppt/Record.h"
#include "ppt/ShapeProperties.h"
#include "proof/RepairProof.h"
#include "repair/FixFile.h"
#include "storage/OLEStorage.h"

namespace {

using trimora::fuzz::violation;
using trimora::fuzz::Workspace;

constexpr size_t FLIP_SIZE = 5;  // 4 bytes of offset, 1 byte to xor with
constexpr size_t MAX_FLIPS = 8;

// What the repair's reader makes of a file: its persist objects (id, record
// type and bytes; an embedded storage by its type only, as its stored form
// may differ), its shape tables, and what a check of it finds.
struct Reading {
    bool opened = false;
    std::vector<std::tuple<uint32_t, uint16_t, std::vector<uint8_t>>> objects;
    std::vector<std::tuple<uint32_t, uint32_t, bool>> shapes;  // spid, flags, has pictureId
    int checkOutcome = -1;
    int32_t checkCount = 0;
    bool operator==(const Reading&) const = default;
};

Reading read(const std::string& path) {
    Reading reading;
    trimora::FixFile checker;
    trimora::FixRequest request;
    request.input = path;
    request.write = trimora::FixRequest::Write::Never;
    std::string message;
    reading.checkOutcome = checker.fix(request, message);
    reading.checkCount = checker.getCount();
    try {
        trimora::PowerPointPresentation presentation(path, std::string());
        if (!presentation.isPowerPoint() || presentation.isEncrypted()) {
            return reading;
        }
        trimora::Document& document = presentation.getDocument();
        const std::vector<trimora::Record*> records = document.getRecords();
        for (trimora::PersistEntry* entry : document.getPersistDirectory().getEntries()) {
            const trimora::Record& top = *records.at(static_cast<size_t>(entry->recordIndex));
            std::vector<uint8_t> bytes;
            if (top.getType() != 0x1011) {
                bytes.resize(trimora::Record::HEADER_SIZE + uint64_t{top.getLength()});
                document.getOLEStream().seek(static_cast<int32_t>(entry->offset), trimora::SEEK_FROM_BEGIN);
                document.getOLEStream().read(bytes.data(), static_cast<uint32_t>(bytes.size()));
            }
            reading.objects.emplace_back(entry->persistId, top.getType(), std::move(bytes));
        }
        for (size_t i = 0; i < document.getShapeTableCount(); ++i) {
            trimora::ShapeProperties& table = document.getShapeTable(i);
            reading.shapes.emplace_back(table.getSpid(), table.getFlags(),
                                        table.hasProperty(trimora::PROPERTY_PICTURE_ID));
        }
        reading.opened = true;
    } catch (const std::exception&) {
        // Not opened: compared as such.
    }
    return reading;
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        std::fclose(file);
    }
    return bytes;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        violation("cannot write " + path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Workspace& workspace = Workspace::forProcess();
    workspace.prepare(data, size);
    if (size < 2) {
        return 0;
    }
    trimora::FixFile fixer;
    std::string message;
    if (fixer.fix(workspace.inputPath(), workspace.outputPath(), message) == trimora::FIX_FAILED) {
        workspace.removeOutput();
        return 0;
    }
    const std::string repaired = workspace.rootPath() + "/repaired.ppt";
    const std::string flipped = workspace.rootPath() + "/flipped.ppt";
    std::vector<uint8_t> bytes = readBytes(workspace.outputPath());
    workspace.removeOutput();
    if (bytes.empty()) {
        violation("the repair reports success and wrote nothing");
    }
    writeBytes(repaired, bytes);
    // The flips: the input's last byte counts them, the bytes before it give them.
    const size_t flips = std::min<size_t>({data[size - 1] % (MAX_FLIPS + 1), (size - 1) / FLIP_SIZE});
    for (size_t i = 0; i < flips; ++i) {
        const uint8_t* flip = data + size - 1 - FLIP_SIZE * (i + 1);
        const size_t at = trimora::readLE32(flip) % bytes.size();
        bytes[at] ^= flip[4] != 0 ? flip[4] : 1;
    }
    writeBytes(flipped, bytes);
    const trimora::proof::ProofResult proof = trimora::proof::proveRepair(workspace.inputPath(), flipped);
    if (proof.verdict == trimora::proof::ProofResult::Verdict::Proven && flips > 0) {
        const Reading expected = read(repaired);
        const Reading found = read(flipped);
        if (!(expected == found)) {
            violation("proven, but the repair reads the flipped copy otherwise (" +
                      std::string(expected.opened ? "" : "the repair is unreadable; ") +
                      std::to_string(expected.objects.size()) + " objects, " + std::to_string(found.objects.size()) +
                      " in the copy; check outcome " + std::to_string(expected.checkOutcome) + ", " +
                      std::to_string(found.checkOutcome) + " in the copy)");
        }
    }
    std::remove(repaired.c_str());
    std::remove(flipped.c_str());
    return 0;
}
