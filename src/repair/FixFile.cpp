#include "repair/FixFile.h"

#include <memory>
#include <vector>

#include "errors/Exception.h"
#include "io/TempFile.h"
#include "ppt/PowerPointPresentation.h"
#include "repair/EmbeddedPPT.h"

namespace trimora {

namespace {
const char* const NOT_POWERPOINT =
    "The selected file is not a PowerPoint 97-2003 PPT file. This tool can only repair PPT files.";
const char* const ENCRYPTED = "This tool cannot repair encrypted or password-protected files.";
const char* const UNEXPECTED = "An unexpected error occurred.";
}  // namespace

int FixFile::fix(const FixRequest& request, std::string& message) {
    std::unique_ptr<TempFile> scratch;
    std::string output;
    if (request.write == FixRequest::Write::Never || !request.makeOutput) {
        scratch = std::make_unique<TempFile>();
        output = scratch->getPath();
    } else {
        output = request.makeOutput();
    }
    return fix(request.input, output, message);
}

int FixFile::fix(const std::string& inputPath, const std::string& outputPath, std::string& message) {
    count = 0;
    std::unique_ptr<PowerPointPresentation> presentation;
    std::vector<std::unique_ptr<EmbeddedPPT>> scanners;
    auto releaseScanners = [&] {
        // Front to back: a nested presentation goes before the files it reads.
        for (auto& scanner : scanners) {
            scanner.reset();
        }
        scanners.clear();
    };
    auto release = [&] {
        releaseScanners();
        presentation.reset();
    };
    try {
        presentation = std::make_unique<PowerPointPresentation>(inputPath, outputPath);
        if (!presentation->isPowerPoint()) {
            release();
            message = NOT_POWERPOINT;
            return FIX_FAILED;
        }
        if (presentation->isEncrypted()) {
            release();
            message = ENCRYPTED;
            return FIX_FAILED;
        }
        presentation->findEmbeddedObjects(*this, scanners);
        for (auto it = scanners.rbegin(); it != scanners.rend(); ++it) {
            (*it)->repairObjects();
        }
        releaseScanners();
        presentation->fixShapeProperties(*this);
        presentation->save();
        presentation->commit();
        presentation.reset();
    } catch (const OLEStorageNotStorageException&) {
        release();
        message = NOT_POWERPOINT;
        return FIX_FAILED;
    } catch (const Exception& e) {
        release();
        message = e.getMessage();
        return FIX_FAILED;
    } catch (...) {
        release();
        message = UNEXPECTED;
        return FIX_FAILED;
    }
    if (count > 0) {
        message = "Successfully fixed " + std::to_string(count) + " flattened embedded objects.";
        return FIX_REPAIRED;
    }
    message = "No problems found.";
    return FIX_NOTHING_TO_DO;
}

}  // namespace trimora
