#include "repair/EmbeddedPPT.h"

#include <algorithm>
#include <exception>

#include "errors/Exception.h"
#include "io/TempFile.h"
#include "zlib/ZlibStreams.h"
#include "ppt/Document.h"
#include "ppt/PowerPointPresentation.h"
#include "ppt/Progress.h"
#include "ppt/ProgressStreams.h"
#include "ppt/RecordReader.h"
#include "repair/FlattenedObjects.h"
#include "repair/InflationBudget.h"
#include "repair/WorkMeter.h"
#include "storage/OLEStorage.h"

namespace trimora {

namespace {
constexpr uint32_t OLE_OBJ_ATOM_MIN_SIZE = 20;  // up to and including persistIdRef
// Presentations nested deeper than this are written back as they are: each
// level holds an index and open elements, and no real deck comes near it.
constexpr size_t MAX_NESTING = 32;
constexpr uint32_t EMBEDDED_TYPE = 0;
const char* const WALK = "Record length overrun";
const char* const SIZE_MISMATCH = "Embedded object size mismatch";
const char* const TOO_LARGE = "Embedded presentation too large";
const char* const EMBEDDED_NAME = "embedded presentation";
// Deflate cannot inflate to more than about 1032 times its size: a declared
// size beyond that (garbage in a record that is not compressed) never comes
// true, and is not charged in full.
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;

// A failure while a nested presentation was repaired or saved. It must end
// the repair, so it travels outside the std::exception family past the
// levels that would take any failure for an unreadable object; the top
// level throws the original again.
struct NestedFailure {
    std::exception_ptr error;
};

// Shapes of nested presentations are counted once their object is done.
class Uncounted : public Progress {
public:
    void objectFixed() override {}
};

}  // namespace

// What is held of one object while it is handled, let go in order: the
// presentation reads the view or the extracted file.
struct EmbeddedPPT::Opened {
    std::shared_ptr<InflatedView> view;
    std::unique_ptr<TempFile> extracted;
    std::unique_ptr<PowerPointPresentation> presentation;

    ~Opened() {
        presentation.reset();
        view.reset();
        extracted.reset();
    }
};

EmbeddedPPT::EmbeddedPPT(EmbeddedWork& work, std::vector<int> embedding, std::vector<std::shared_ptr<InflatedView>> views)
    : work(&work), embedding(std::move(embedding)), views(std::move(views)) {}

EmbeddedPPT::~EmbeddedPPT() = default;

std::unique_ptr<EmbeddedPPT> findEmbeddedObjects(PowerPointPresentation& presentation, EmbeddedWork& work) {
    auto scanner = std::make_unique<EmbeddedPPT>(work);
    try {
        scanner->scan(presentation.getDocument());
    } catch (const NestedFailure& failure) {
        std::rethrow_exception(failure.error);
    }
    return scanner;
}

// Walks the direct children of the ExObjList and of each ExOleEmbed in it
// through cursors over their bodies, then handles the objects found.
void EmbeddedPPT::scan(Document& document) {
    std::vector<Record*> records = document.getRecords();
    auto list = std::find_if(records.begin(), records.end(),
                             [](const Record* r) { return r->getType() == EX_OBJ_LIST_CONTAINER; });
    if (list == records.end()) {
        return;
    }
    std::vector<Candidate> candidates;
    OLEStreamInputStream in(document.getOLEStream());
    RecordReader stream(in, document.getStreamSize());
    try {
        RecordReader children = stream.body((*list)->getHeader(), WALK);
        while (!children.atEnd()) {
            const RecordHeader child = children.readHeader(WALK);
            RecordReader body = children.readSubrange(child.recLen, WALK);
            if (child.recType != EX_OLE_EMBED_CONTAINER) {
                continue;
            }
            while (!body.atEnd()) {
                const RecordHeader inner = body.readHeader(WALK);
                body.skip(inner.recLen, WALK);
                if (inner.recType == EX_OLE_OBJ_ATOM) {
                    Record atom;
                    atom.setHeader(inner);
                    findCandidate(document, records, atom, candidates);
                }
            }
        }
    } catch (const IOException&) {
        // A list cut short by its container ends the search; what was found stays.
    }
    // The whole level is claimed before any of it is inflated.
    if (work->budget) {
        uint64_t declared = 0;
        for (const Candidate& candidate : candidates) {
            const uint64_t compressed = candidate.storageRecord->getLength() - 4;
            declared += std::min<uint64_t>(candidate.declaredSize, MAX_DEFLATE_RATIO * compressed + 64);
        }
        work->budget->claim(declared);
    }
    OLEStream& source = document.getOLEStream();
    for (const Candidate& candidate : candidates) {
        // Inflating it is the work, counted in compressed bytes. The deck's own
        // size stands for that of the storages at the top; nested ones come on top.
        if (!embedding.empty()) {
            work->progress->workAhead(candidate.storageRecord->getLength() - 4);
        }
        // Read in place: a clean deck is checked without writing a byte. A
        // storage whose reads jump about too much is inflated into a file instead.
        if (!openObject(source, candidate, true)) {
            openObject(source, candidate, false);
        }
    }
}

void EmbeddedPPT::findCandidate(Document& document, const std::vector<Record*>& records, const Record& atom,
                                std::vector<Candidate>& candidates) {
    // Too short to name a storage: reading on would take bytes of the next record.
    if (atom.getLength() < OLE_OBJ_ATOM_MIN_SIZE || embedding.size() >= MAX_NESTING) {
        return;
    }
    OLEStream& source = document.getOLEStream();
    OLEStreamInputStream in(source);
    RecordReader body(in, document.getStreamSize(), atom.getBodyOffset(), atom.getBodyOffset() + atom.getLength());
    body.skip(4, WALK);
    if (body.readU32(WALK) != EMBEDDED_TYPE) {
        return;
    }
    body.skip(8, WALK);
    PersistEntry* entry = document.getPersistDirectory().find(body.readU32(WALK));
    if (!entry || entry->recordIndex < 0 || static_cast<size_t>(entry->recordIndex) >= records.size()) {
        return;
    }
    Record* storageRecord = records[static_cast<size_t>(entry->recordIndex)];
    if (storageRecord->getType() != EX_OLE_OBJ_STG || storageRecord->getLength() < 4) {
        return;
    }
    // Two objects sharing one storage record would share one output file.
    if (!takenStorageRecords.insert(storageRecord).second) {
        return;
    }
    RecordReader stored(in, document.getStreamSize(), storageRecord->getBodyOffset(),
                        uint64_t{storageRecord->getBodyOffset()} + storageRecord->getLength());
    candidates.push_back({storageRecord, stored.readU32(WALK)});
}

bool EmbeddedPPT::openObject(OLEStream& source, const Candidate& candidate, bool inPlace) {
    Record& storageRecord = *candidate.storageRecord;
    const uint32_t declaredSize = candidate.declaredSize;
    Progress& progress = *work->progress;
    // What an attempt that fails counted or claimed below this object is undone.
    const size_t shapesBefore = work->shapes->size();
    const uint64_t claimedBefore = work->budget ? work->budget->used() : 0;
    Opened opened;
    std::unique_ptr<EmbeddedPPT> inner;
    try {
        const uint32_t length = storageRecord.getLength() - 4;
        if (inPlace) {
            // One byte beyond the declared size tells a lie without inflating the rest.
            const uint64_t limit = declaredSize == UINT32_MAX ? uint64_t{declaredSize} : uint64_t{declaredSize} + 1;
            opened.view = std::make_shared<InflatedView>(
                source.openRange(uint64_t{storageRecord.getBodyOffset()} + 4, length), limit,
                [&progress](uint64_t bytes) { progress.workDone(bytes); }, work->viewLimits);
            // See extractObject.
            if (opened.view->size() != declaredSize) {
                throw IOException(stringDetail(SIZE_MISMATCH));
            }
            opened.presentation =
                std::make_unique<PowerPointPresentation>(opened.view, EMBEDDED_NAME, std::string(), &progress);
        } else {
            opened.extracted = std::make_unique<TempFile>();
            source.seek(static_cast<int32_t>(storageRecord.getBodyOffset() + 4), SEEK_FROM_BEGIN);
            extractObject(source, opened.extracted->getPath(), length, declaredSize, progress);
            opened.presentation =
                std::make_unique<PowerPointPresentation>(opened.extracted->getPath(), std::string(), &progress);
        }
        if (!opened.presentation->isPowerPoint()) {
            return true;
        }
        if (!opened.presentation->isEncrypted()) {
            std::vector<int> chain = embedding;
            chain.push_back(static_cast<int>(objectCount + 1));
            std::vector<std::shared_ptr<InflatedView>> viewChain = views;
            viewChain.push_back(opened.view);
            inner = std::make_unique<EmbeddedPPT>(*work, std::move(chain), std::move(viewChain));
            inner->scan(opened.presentation->getDocument());
        }
        // A read refused on the way may have been taken for damage and
        // passed over (a table left out, a search ended): nothing read
        // through this view can be trusted then.
        if (opened.view && opened.view->isTooCostly()) {
            throw InflatedViewTooCostly();
        }
    } catch (const RepairStopped&) {
        throw;
    } catch (const InflationRefused&) {
        throw;
    } catch (const std::exception&) {
        // Whatever failed, the object is written back as it was read.
        work->shapes->resize(shapesBefore);
        if (work->budget) {
            work->budget->giveBack(claimedBefore);
        }
        return !(opened.view && opened.view->isTooCostly());
    }
    ++objectCount;
    ++presentationCount;
    if (!inner) {
        return true;  // encrypted: nothing to repair in it
    }
    presentationCount += inner->getPresentationCount();
    if (embedding.empty()) {
        finishObject(opened, storageRecord, declaredSize, *inner);
        // Done at every level below: its shapes count now.
        for (size_t i = shapesBefore; i < work->shapes->size(); ++i) {
            progress.objectFixed();
        }
        return true;
    }
    try {
        finishObject(opened, storageRecord, declaredSize, *inner);
    } catch (const RepairStopped&) {
        throw;
    } catch (...) {
        throw NestedFailure{std::current_exception()};
    }
    return true;
}

void EmbeddedPPT::finishObject(Opened& opened, Record& storageRecord, uint32_t declaredSize, EmbeddedPPT& inner) {
    Uncounted uncounted;
    const int fixedHere = repairFlattenedObjects(opened.presentation->getDocument(), uncounted, *work->shapes,
                                                 inner.getEmbedding(), work->rule);
    if (fixedHere == 0 && !inner.anyChanged()) {
        return;  // its stored bytes stay as they are
    }
    changed = true;
    if (work->save) {
        saveObject(opened, storageRecord, declaredSize);
    }
}

void EmbeddedPPT::moveToFile(InflatedView& view) {
    if (view.isInFile() || view.fitsInCache()) {
        return;
    }
    Progress& progress = *work->progress;
    progress.workAhead(view.size());
    view.moveToFile([&progress](uint64_t bytes) { progress.workDone(bytes); });
}

void EmbeddedPPT::saveObject(Opened& opened, Record& record, uint32_t declaredSize) {
    Progress& progress = *work->progress;
    // Saving it, then compressing it.
    progress.workAhead(2 * uint64_t{declaredSize});
    // The save reads every element once, in any order: from files, each
    // inflated once, outermost first so that each reads the one before.
    for (const std::shared_ptr<InflatedView>& outer : views) {
        if (outer) {
            moveToFile(*outer);
        }
    }
    if (opened.view) {
        moveToFile(*opened.view);
    }
    opened.presentation->setOutputPath(record.getReplacementFile().getPath());
    opened.presentation->save();
    opened.presentation->commit();
    opened.presentation.reset();
    // Moved to a file above, the view holds nothing of the outer document:
    // another thread may close it. One read in place goes here.
    if (opened.view && !opened.view->isInFile()) {
        opened.view.reset();
    }
    releaseLater(work->release, opened.view);
    releaseLater(work->release, opened.extracted);

    const int64_t size = record.getReplacementFile().getSize64();
    if (size < 0 || size > 0xFFFFFFFBll) {
        throw IOException(stringDetail(TOO_LARGE));
    }
    record.setUncompressedSize(static_cast<uint32_t>(size));
    if (record.compressReplacement(&progress, work->release)) {
        const int64_t compressed = record.getReplacementFile().getSize64();
        if (compressed > 0xFFFFFFFBll) {
            throw IOException(stringDetail(TOO_LARGE));
        }
        record.setInstance(1);
        record.setLength(static_cast<uint32_t>(compressed) + 4);
    } else {
        record.setInstance(0);
        record.setLength(static_cast<uint32_t>(size));
    }
}

void EmbeddedPPT::extractObject(OLEStream& source, const std::string& target, uint32_t length, uint32_t declaredSize,
                                Progress& progress) {
    OLEStreamInputStream in(source);
    LimitedInputStream compressed(in, length);
    ProgressInputStream counted(compressed, &progress);
    ZlibInputStream inflater(counted);
    // One byte beyond the declared size tells a lie without inflating the rest.
    LimitedInputStream bounded(inflater, declaredSize == UINT32_MAX ? declaredSize : declaredSize + 1);
    FileOutputStream out(target, false);
    const uint32_t inflated = copyStream(bounded, out);
    out.close(Persistence::Temporary);
    // Data that stops short of, or runs past, the size the record announces
    // is a damaged object: repairing it would write back the wrong file.
    if (inflated != declaredSize) {
        throw IOException(stringDetail(SIZE_MISMATCH));
    }
}

}  // namespace trimora
