/*
 * Opens a presentation, decides from the Current User token whether its document can be read, and
 * writes the repaired copy. The constructors all end in the same load, which turns down old
 * formats before either stream is opened. Saving goes through Current User, the document and the
 * remaining root elements, in that order, and a commit then completes the output.
 */
#include "ppt/PowerPointPresentation.h"

#include "errors/Exception.h"
#include "ppt/Progress.h"

namespace trimora {

OldVersion::OldVersion(OLEStorage& storage) {
    OLEStream probe;
    if (probe.open(storage, "PP40") || probe.open(storage, "Header")) {
        throw OldVersionException(stringDetail("Old version of PowerPoint"));
    }
}

PowerPointPresentation::PowerPointPresentation(const std::string& inputPath, const std::string& outputPath,
                                               Progress* progress)
    : CompoundFile(inputPath, outputPath) {
    load(progress);
}

PowerPointPresentation::PowerPointPresentation(FileDescriptor input, const std::string& inputPath,
                                               const std::string& outputPath, Progress* progress)
    : CompoundFile(std::move(input), inputPath, outputPath) {
    load(progress);
}

PowerPointPresentation::PowerPointPresentation(std::shared_ptr<RandomAccessSource> bytes, const std::string& name,
                                               const std::string& outputPath, Progress* progress)
    : CompoundFile(std::move(bytes), name, outputPath) {
    load(progress);
}

void PowerPointPresentation::load(Progress* sink) {
    progress = sink;
    OldVersion check(storage);
    try {
        currentUser = std::make_unique<CurrentUser>(storage);
        document = std::make_unique<Document>(storage);
        document->setProgress(progress);
        uint32_t token = currentUser->getHeaderToken();
        encrypted = token == HEADER_TOKEN_ENCRYPTED;
        powerPoint = token == HEADER_TOKEN_PLAIN || encrypted;
        // The document is loaded only under the plain token. If its first object is not a document
        // container, the file counts as encrypted in spite of that token.
        if (powerPoint && !encrypted && !document->load(currentUser->getOffsetToCurrentEdit())) {
            encrypted = true;
        }
    } catch (...) {
        // This runs inside the constructors, so the destructor is not called when it throws.
        releaseStreams();
        throw;
    }
}

PowerPointPresentation::~PowerPointPresentation() { releaseStreams(); }

void PowerPointPresentation::releaseStreams() {
    currentUser.reset();
    document.reset();
}

void PowerPointPresentation::save() {
    try {
        createOutput();
        // Current User goes out before the document, so the offset has to be computed ahead of the
        // objects being written.
        currentUser->setOffsetToCurrentEdit(document->getUserEditOffset());
        currentUser->save(storage);
        document->save(storage);
        storage.copyRemainingElements([this](uint64_t bytes) {
            if (progress) {
                progress->workDone(bytes);
            }
        });
    } catch (const OLEStorageSharingException&) {
        // A sharing failure keeps both streams; after other failures the document is gone.
        throw;
    } catch (...) {
        releaseStreams();
        throw;
    }
}

void PowerPointPresentation::commit() {
    releaseStreams();
    storage.commit();
}

}  // namespace trimora
