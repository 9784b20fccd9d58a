#include "repair/EmbeddedPPT.h"

#include "errors/Exception.h"
#include "io/ZlibStreams.h"
#include "ppt/Document.h"
#include "ppt/PowerPointPresentation.h"
#include "storage/OLEStorage.h"

namespace trimora {

namespace {
constexpr uint32_t OLE_OBJ_ATOM_READ_SIZE = 21;
constexpr uint32_t OLE_OBJ_ATOM_MIN_SIZE = 20;  // up to and including persistIdRef
constexpr uint32_t EMBEDDED_TYPE = 0;
}  // namespace

EmbeddedObject::EmbeddedObject() = default;
EmbeddedObject::EmbeddedObject(EmbeddedObject&&) noexcept = default;
EmbeddedObject& EmbeddedObject::operator=(EmbeddedObject&&) noexcept = default;
EmbeddedObject::~EmbeddedObject() {
    // The nested presentation holds the extracted file open: close it first.
    presentation.reset();
    extracted.reset();
}

EmbeddedPPT::~EmbeddedPPT() = default;

void EmbeddedPPT::scan(Document& document, std::vector<std::unique_ptr<EmbeddedPPT>>& scanners) {
    std::vector<Record*> records = document.getRecords();
    size_t position = 0;
    while (position < records.size() && records[position]->getType() != EX_OBJ_LIST_CONTAINER) {
        ++position;
    }
    if (position == records.size()) {
        return;
    }
    int64_t remaining = records[position]->getLength();
    while (remaining > 0) {
        ++position;
        if (position >= records.size()) {
            return;
        }
        Record& record = *records[position];
        remaining -= record.getHeaderSize();
        if (!record.isContainer()) {
            remaining -= record.getLength();
        }
        if (record.getType() == EX_OLE_EMBED_CONTAINER) {
            remaining -= record.getLength();
            handleEmbedContainer(document, records, position, scanners);
            if (position >= records.size()) {
                return;
            }
        }
    }
}

void EmbeddedPPT::handleEmbedContainer(Document& document, const std::vector<Record*>& records, size_t& position,
                                       std::vector<std::unique_ptr<EmbeddedPPT>>& scanners) {
    int64_t inner = records[position]->getLength();
    while (inner > 0) {
        ++position;
        if (position >= records.size()) {
            return;
        }
        const Record& record = *records[position];
        inner -= static_cast<int64_t>(record.getHeaderSize()) + record.getLength();
        if (record.getType() == EX_OLE_OBJ_ATOM) {
            handleOleObjAtom(document, records, record, scanners);
        }
    }
}

void EmbeddedPPT::handleOleObjAtom(Document& document, const std::vector<Record*>& records, const Record& atom,
                                   std::vector<std::unique_ptr<EmbeddedPPT>>& scanners) {
    // Too short to name a storage: reading on would take bytes of the next record.
    if (atom.getLength() < OLE_OBJ_ATOM_MIN_SIZE) {
        return;
    }
    OLEStream& source = document.getOLEStream();
    source.seek(static_cast<int32_t>(atom.getBodyOffset()), SEEK_FROM_BEGIN);
    uint8_t body[OLE_OBJ_ATOM_READ_SIZE] = {0};
    source.read(body, OLE_OBJ_ATOM_READ_SIZE);
    if (readLE32(body + 4) != EMBEDDED_TYPE) {
        return;
    }
    PersistEntry* entry = document.getPersistDirectory().find(readLE32(body + 16));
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

    Record header;
    OLEStreamInputStream in(source);
    header.readHeaderAt(in, entry->offset);
    uint8_t sizePrefix[4];
    source.read(sizePrefix, 4);

    EmbeddedObject object;
    object.extracted = std::make_unique<TempFile>();
    object.storageRecord = storageRecord;

    const size_t scannersBefore = scanners.size();
    bool appended = false;
    try {
        extractObject(source, object.extracted->getPath(), storageRecord->getLength() - 4);
        // Inflated data that stops short of the size the record announces is a
        // damaged object: repairing it would write back a truncated file.
        if (object.extracted->getSize64() != readLE32(sizePrefix)) {
            throw IOException(stringDetail("Embedded object size mismatch"));
        }
        object.presentation = std::make_unique<PowerPointPresentation>(
            object.extracted->getPath(), storageRecord->getReplacementFile().getPath());
        if (object.presentation->isPowerPoint()) {
            objects.push_back(std::move(object));
            appended = true;
            EmbeddedObject& kept = objects.back();
            if (!kept.presentation->isEncrypted()) {
                kept.presentation->findEmbeddedObjects(*progress, scanners);
            }
        } else {
            storageRecord->dropReplacement();
        }
    } catch (...) {
        // Whatever failed, the object is written back as it was read.
        storageRecord->dropReplacement();
        while (scanners.size() > scannersBefore) {
            scanners.pop_back();
        }
        if (appended) {
            objects.pop_back();
        }
    }
}

void EmbeddedPPT::repairObjects() {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        EmbeddedObject& object = *it;
        if (!object.presentation) {
            continue;
        }
        Record& record = *object.storageRecord;
        if (object.presentation->isEncrypted()) {
            record.dropReplacement();
            continue;
        }
        object.presentation->fixShapeProperties(*progress);
        object.presentation->save();
        object.presentation->commit();
        object.presentation.reset();

        int64_t size = record.getReplacementFile().getSize64();
        if (size < 0 || size > 0xFFFFFFFBll) {
            throw IOException(stringDetail("Embedded presentation too large"));
        }
        record.setUncompressedSize(static_cast<uint32_t>(size));
        if (record.compressReplacement()) {
            int64_t compressed = record.getReplacementFile().getSize64();
            if (compressed > 0xFFFFFFFBll) {
                throw IOException(stringDetail("Embedded presentation too large"));
            }
            record.setInstance(1);
            record.setLength(static_cast<uint32_t>(compressed) + 4);
        } else {
            record.setInstance(0);
            record.setLength(static_cast<uint32_t>(size));
        }
    }
}

void EmbeddedPPT::copyToFile(OLEStream& source, const std::string& target, uint32_t length) {
    OLEStreamInputStream in(source);
    LimitedInputStream limited(in, length);
    FileOutputStream out(target, false);
    copyStream(limited, out);
    out.close();
}

void EmbeddedPPT::extractObject(OLEStream& source, const std::string& target, uint32_t length) {
    TempFile compressed;
    copyToFile(source, compressed.getPath(), length);
    FileInputStream in(compressed.getPath());
    ZlibInputStream inflater(in);
    FileOutputStream out(target, false);
    copyStream(inflater, out);
    out.close();
}

}  // namespace trimora
