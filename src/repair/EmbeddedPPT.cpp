#include "repair/EmbeddedPPT.h"

#include <algorithm>

#include "errors/Exception.h"
#include "zlib/ZlibStreams.h"
#include "ppt/Document.h"
#include "ppt/PowerPointPresentation.h"
#include "ppt/Progress.h"
#include "ppt/ProgressStreams.h"
#include "ppt/RecordReader.h"
#include "repair/FlattenedObjects.h"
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

}  // namespace

EmbeddedObject::EmbeddedObject() = default;
EmbeddedObject::EmbeddedObject(EmbeddedObject&&) noexcept = default;
EmbeddedObject& EmbeddedObject::operator=(EmbeddedObject&&) noexcept = default;
EmbeddedObject::~EmbeddedObject() {
    // The nested presentation reads the view or the extracted file: it goes first.
    presentation.reset();
    view.reset();
    extracted.reset();
}

EmbeddedPPT::EmbeddedPPT(Progress& progress, std::vector<int> embedding, std::vector<std::shared_ptr<InflatedView>> views)
    : progress(&progress), embedding(std::move(embedding)), views(std::move(views)) {}

EmbeddedPPT::~EmbeddedPPT() = default;

void findEmbeddedObjects(PowerPointPresentation& presentation, Progress& progress,
                         std::vector<std::unique_ptr<EmbeddedPPT>>& scanners, const InflatedViewLimits& viewLimits) {
    scanners.push_back(std::make_unique<EmbeddedPPT>(progress));
    scanners.back()->setViewLimits(viewLimits);
    scanners.back()->scan(presentation.getDocument(), scanners);
}

// Walks the direct children of the ExObjList and of each ExOleEmbed in it
// through cursors over their bodies.
void EmbeddedPPT::scan(Document& document, std::vector<std::unique_ptr<EmbeddedPPT>>& scanners) {
    std::vector<Record*> records = document.getRecords();
    auto list = std::find_if(records.begin(), records.end(),
                             [](const Record* r) { return r->getType() == EX_OBJ_LIST_CONTAINER; });
    if (list == records.end()) {
        return;
    }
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
                    handleOleObjAtom(document, records, atom, scanners);
                }
            }
        }
    } catch (const IOException&) {
        // A list cut short by its container ends the search; what was found stays.
    }
}

void EmbeddedPPT::handleOleObjAtom(Document& document, const std::vector<Record*>& records, const Record& atom,
                                   std::vector<std::unique_ptr<EmbeddedPPT>>& scanners) {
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
    const uint32_t declaredSize = stored.readU32(WALK);
    // Inflating it is the work, counted in compressed bytes. The deck's own
    // size stands for that of the storages at the top; nested ones come on top.
    if (!embedding.empty()) {
        progress->workAhead(storageRecord->getLength() - 4);
    }
    // Read in place: a clean deck is checked without writing a byte. A
    // storage whose reads jump about too much is inflated into a file instead.
    if (!openObject(source, *storageRecord, declaredSize, true, scanners)) {
        openObject(source, *storageRecord, declaredSize, false, scanners);
    }
}

bool EmbeddedPPT::openObject(OLEStream& source, Record& storageRecord, uint32_t declaredSize, bool inPlace,
                             std::vector<std::unique_ptr<EmbeddedPPT>>& scanners) {
    EmbeddedObject object;
    object.storageRecord = &storageRecord;
    object.inflatedSize = declaredSize;
    const size_t scannersBefore = scanners.size();
    bool appended = false;
    std::shared_ptr<InflatedView> view;
    try {
        const uint32_t length = storageRecord.getLength() - 4;
        if (inPlace) {
            // One byte beyond the declared size tells a lie without inflating the rest.
            const uint64_t limit = declaredSize == UINT32_MAX ? uint64_t{declaredSize} : uint64_t{declaredSize} + 1;
            view = std::make_shared<InflatedView>(source.openRange(uint64_t{storageRecord.getBodyOffset()} + 4, length), limit,
                                                  [this](uint64_t bytes) { progress->workDone(bytes); }, viewLimits);
            // See extractObject.
            if (view->size() != declaredSize) {
                throw IOException(stringDetail(SIZE_MISMATCH));
            }
            object.view = view;
            object.presentation = std::make_unique<PowerPointPresentation>(view, EMBEDDED_NAME, std::string(), progress);
        } else {
            object.extracted = std::make_unique<TempFile>();
            source.seek(static_cast<int32_t>(storageRecord.getBodyOffset() + 4), SEEK_FROM_BEGIN);
            extractObject(source, object.extracted->getPath(), length, declaredSize, *progress);
            object.presentation =
                std::make_unique<PowerPointPresentation>(object.extracted->getPath(), std::string(), progress);
        }
        if (object.presentation->isPowerPoint()) {
            objects.push_back(std::move(object));
            appended = true;
            EmbeddedObject& kept = objects.back();
            if (!kept.presentation->isEncrypted()) {
                std::vector<int> chain = embedding;
                chain.push_back(static_cast<int>(objects.size()));
                std::vector<std::shared_ptr<InflatedView>> viewChain = views;
                viewChain.push_back(view);
                scanners.push_back(std::make_unique<EmbeddedPPT>(*progress, std::move(chain), std::move(viewChain)));
                scanners.back()->setViewLimits(viewLimits);
                kept.inner = scanners.back().get();
                kept.inner->scan(kept.presentation->getDocument(), scanners);
            }
        }
        // A read refused on the way may have been taken for damage and
        // passed over (a table left out, a search ended): nothing read
        // through this view can be trusted then.
        if (view && view->isTooCostly()) {
            throw InflatedViewTooCostly();
        }
        // Scanned: only a save reads it again, and that from a file. Memory
        // then grows with the depth of nesting, not the number of objects.
        if (view) {
            view->releaseIndex();
        }
    } catch (const RepairStopped&) {
        throw;
    } catch (const std::exception&) {
        // Whatever failed, the object is written back as it was read.
        while (scanners.size() > scannersBefore) {
            scanners.pop_back();
        }
        if (appended) {
            objects.pop_back();
        }
        return !(view && view->isTooCostly());
    }
    return true;
}

void EmbeddedPPT::fixObjects(std::vector<RepairedShape>& shapes) {
    for (EmbeddedObject& object : objects) {
        if (object.inner) {
            object.fixedHere = repairFlattenedObjects(object.presentation->getDocument(), *progress, shapes,
                                                      object.inner->getEmbedding());
        }
    }
}

bool EmbeddedPPT::markChanged() {
    for (EmbeddedObject& object : objects) {
        object.changed = object.fixedHere > 0 || (object.inner && object.inner->anyChanged());
    }
    return anyChanged();
}

bool EmbeddedPPT::anyChanged() const {
    return std::any_of(objects.begin(), objects.end(), [](const EmbeddedObject& o) { return o.changed; });
}

void EmbeddedPPT::repairObjects(BackgroundRelease* release) {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        EmbeddedObject& object = *it;
        if (!object.changed) {
            // Nothing repaired in or below it: its stored bytes stay as they are.
            object.presentation.reset();
            object.view.reset();
            object.extracted.reset();
            continue;
        }
        Record& record = *object.storageRecord;
        // Saving it, then compressing it.
        const uint64_t extractedSize = object.inflatedSize;
        progress->workAhead(2 * extractedSize);
        // The save reads every element once, in any order: from files, each
        // inflated once, outermost first so that each reads the one before.
        for (const std::shared_ptr<InflatedView>& outer : views) {
            if (outer) {
                outer->moveToFile();
            }
        }
        if (object.view) {
            object.view->moveToFile();
        }
        object.presentation->setOutputPath(record.getReplacementFile().getPath());
        object.presentation->save();
        object.presentation->commit();
        object.presentation.reset();
        // Moved to a file above, the view holds nothing of the outer
        // document: another thread may close it.
        releaseLater(release, object.view);
        releaseLater(release, object.extracted);

        int64_t size = record.getReplacementFile().getSize64();
        if (size < 0 || size > 0xFFFFFFFBll) {
            throw IOException(stringDetail(TOO_LARGE));
        }
        record.setUncompressedSize(static_cast<uint32_t>(size));
        const bool packed = record.compressReplacement(progress, release);
        if (packed) {
            int64_t compressed = record.getReplacementFile().getSize64();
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
