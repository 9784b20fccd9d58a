#include "repair/FixFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "errors/Exception.h"
#include "io/BackgroundRelease.h"
#include "ppt/PowerPointPresentation.h"
#include "repair/EmbeddedPPT.h"
#include "repair/FlattenedObjects.h"
#include "repair/WorkMeter.h"

namespace trimora {

namespace {
const char* const NOT_POWERPOINT =
    "The selected file is not a PowerPoint 97-2003 PPT file. This tool can only repair PPT files.";
const char* const ENCRYPTED = "This tool cannot repair encrypted or password-protected files.";
const char* const UNEXPECTED = "An unexpected error occurred.";
const char* const STOPPED = "The repair was stopped before it finished. Your file has not been modified.";

uint64_t inputSize(const FixRequest& request) {
    struct stat info {};
    const int result = request.inputDescriptor >= 0 ? ::fstat(request.inputDescriptor, &info)
                                                    : ::stat(request.input.c_str(), &info);
    return result == 0 && info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

std::unique_ptr<PowerPointPresentation> openInput(const FixRequest& request, Progress* progress) {
    if (request.inputDescriptor < 0) {
        return std::make_unique<PowerPointPresentation>(request.input, std::string(), progress);
    }
    FileDescriptor input(::fcntl(request.inputDescriptor, F_DUPFD_CLOEXEC, 0));
    if (!input.isOpen()) {
        throw IOException(dualDetail(errnoDetail(errno), stringDetail(request.input)));
    }
    return std::make_unique<PowerPointPresentation>(std::move(input), request.input, std::string(), progress);
}
}  // namespace

void FixFile::workDone(uint64_t bytes) {
    if (meter) {
        meter->done(bytes);
    }
}

void FixFile::workAhead(uint64_t bytes) {
    if (meter) {
        meter->expect(bytes);
    }
}

int FixFile::fix(const std::string& inputPath, const std::string& outputPath, std::string& message) {
    FixRequest request;
    request.input = inputPath;
    request.makeOutput = [outputPath] { return outputPath; };
    request.write = FixRequest::Write::Always;
    return fix(request, message);
}

int FixFile::fix(const FixRequest& request, std::string& message) {
    count = 0;
    shapes.clear();
    const uint64_t size = inputSize(request);
    WorkMeter workMeter(request.onProgress, request.stop, size);
    // Looking inside the deck, then, unless only checking, writing it once.
    // Expected from the start, so that the fraction does not run ahead
    // during the look and wait during the write.
    workMeter.expect(request.write == FixRequest::Write::Never ? size : 2 * size);
    meter = &workMeter;
    // Declared first, so that it finishes its work after everything else goes.
    BackgroundRelease background;
    std::unique_ptr<PowerPointPresentation> presentation;
    std::vector<std::unique_ptr<EmbeddedPPT>> scanners;
    auto releaseScanners = [&] {
        // Front to back: a nested presentation goes before the files it reads.
        for (auto& scanner : scanners) {
            scanner.reset();
        }
        scanners.clear();
    };
    // A failed repair repaired nothing, whatever it had counted.
    auto release = [&] {
        releaseScanners();
        presentation.reset();
        meter = nullptr;
    };
    auto fail = [&](std::string text) {
        release();
        count = 0;
        shapes.clear();
        message = std::move(text);
        return FIX_FAILED;
    };
    try {
        presentation = openInput(request, this);
        if (!presentation->isPowerPoint()) {
            return fail(NOT_POWERPOINT);
        }
        if (presentation->isEncrypted()) {
            return fail(ENCRYPTED);
        }
        // Count first, at every level; write only what changed.
        findEmbeddedObjects(*presentation, *this, scanners);
        for (auto it = scanners.rbegin(); it != scanners.rend(); ++it) {
            (*it)->fixObjects(shapes);
        }
        repairFlattenedObjects(presentation->getDocument(), *this, shapes);
        for (auto it = scanners.rbegin(); it != scanners.rend(); ++it) {
            (*it)->markChanged();
        }
        const bool write = request.write == FixRequest::Write::Always ||
                           (request.write == FixRequest::Write::WhenRepaired && count > 0);
        if (write) {
            for (auto it = scanners.rbegin(); it != scanners.rend(); ++it) {
                (*it)->repairObjects(&background);
            }
            releaseScanners();
            presentation->setOutputPath(request.makeOutput());
            presentation->save();
            presentation->commit();
        }
        release();
        workMeter.finish();
    } catch (const OLEStorageNotStorageException&) {
        return fail(NOT_POWERPOINT);
    } catch (const Exception& e) {
        return fail(e.getMessage());
    } catch (const RepairStopped&) {
        return fail(STOPPED);
    } catch (...) {
        return fail(UNEXPECTED);
    }
    if (count > 0) {
        message = "Successfully fixed " + std::to_string(count) + " flattened embedded objects.";
        return FIX_REPAIRED;
    }
    message = "No problems found.";
    return FIX_NOTHING_TO_DO;
}

}  // namespace trimora
