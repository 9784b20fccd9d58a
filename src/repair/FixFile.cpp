#include "repair/FixFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "errors/ErrorWords.h"
#include "errors/Exception.h"
#include "errors/Translation.h"
#include "io/BackgroundRelease.h"
#include "ppt/PowerPointPresentation.h"
#include "repair/EmbeddedPPT.h"
#include "repair/FlattenedObjects.h"
#include "repair/InflationBudget.h"
#include "repair/WorkMeter.h"

namespace trimora {

namespace {
const char* const NOT_POWERPOINT =
    N_("The selected file is not a PowerPoint 97-2003 PPT file. This tool can only repair PPT files.");
const char* const ENCRYPTED = N_("This tool cannot repair encrypted or password-protected files.");
const char* const UNEXPECTED = N_("An unexpected error occurred.");
const char* const STOPPED = N_("The repair was stopped before it finished. Your file has not been modified.");

std::string refusedText(uint64_t limit, bool fromFileSize) {
    // TRANSLATORS: %s is a size such as "4.0 GiB"; keep the options.
    return printed(fromFileSize
                       ? _("The embedded objects of this file would inflate to more than %s, more than a file of its "
                           "size may. Your file has not been modified. If you trust it, raise the limit with "
                           "--max-inflate SIZE (or --max-inflate unlimited).")
                       : _("The embedded objects of this file would inflate to more than %s, the limit set. Your "
                           "file has not been modified. If you trust it, raise the limit with --max-inflate SIZE (or "
                           "--max-inflate unlimited)."),
                   {sizeText(limit)});
}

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
    InflationBudget budget(request.maxInflate.value_or(InflationBudget::forFileSize(size)));
    // A failed repair repaired nothing, whatever it had counted.
    auto release = [&] {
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
            return fail(_(NOT_POWERPOINT));
        }
        if (presentation->isEncrypted()) {
            return fail(_(ENCRYPTED));
        }
        // Every level below the top is repaired as it is read and only what
        // changed is written: a nested presentation in or below which
        // something was repaired is saved into its record at once when the
        // repair writes (it then writes in any case), and only counted when
        // it checks.
        EmbeddedWork work(*this, shapes);
        work.budget = &budget;
        work.save = request.write != FixRequest::Write::Never;
        work.release = &background;
        work.rule = &request.rule;
        if (request.repairEmbedded) {
            findEmbeddedObjects(*presentation, work);
        }
        repairFlattenedObjects(presentation->getDocument(), *this, shapes, {}, &request.rule);
        const bool write = request.write == FixRequest::Write::Always ||
                           (request.write == FixRequest::Write::WhenRepaired && count > 0);
        if (write) {
            presentation->setOutputPath(request.makeOutput());
            presentation->save();
            presentation->commit();
        }
        release();
        workMeter.finish();
    } catch (const OLEStorageNotStorageException&) {
        return fail(_(NOT_POWERPOINT));
    } catch (const Exception& e) {
        return fail(messageInWords(e));
    } catch (const RepairStopped&) {
        return fail(_(STOPPED));
    } catch (const InflationRefused& refused) {
        return fail(refusedText(refused.getLimit(), !request.maxInflate));
    } catch (...) {
        return fail(_(UNEXPECTED));
    }
    if (count > 0) {
        // TRANSLATORS: English keeps "objects" for every count.
        message = printed(translatePlural("Successfully fixed %s flattened embedded objects.",
                                          "Successfully fixed %s flattened embedded objects.",
                                          static_cast<unsigned long>(count)),
                          {std::to_string(count)});
        return FIX_REPAIRED;
    }
    message = _("No problems found.");
    return FIX_NOTHING_TO_DO;
}

}  // namespace trimora
