/*
 * Loads the live records of a presentation stream and writes them back as a compacted one. Loading
 * goes from the persist directory to the objects it names, flattens these into one record list,
 * then pairs shape records with their property tables. Persist entries tie the two halves
 * together: loading stores the index of each top record in them, and saving stores each length for
 * the directory writer. The end offset is worked out before the objects are written, and the save
 * is checked against it.
 */
#include "ppt/Document.h"

#include <algorithm>
#include <stdexcept>

#include "errors/Exception.h"
#include "ppt/Progress.h"
#include "ppt/ProgressStreams.h"
#include "ppt/RecordReader.h"
#include "ppt/ShapeProperties.h"

namespace trimora {

namespace {

const char* const RECORD_OVERRUN = "Record length overrun";
const char* const CONTAINER_OVERRUN = "Container length overrun";
const char* const OBJECTS_OVERLAP = "Persist objects overlap";

}  // namespace

Document::Document(OLEStorage& storage) : Stream("PowerPoint Document") { open(storage); }

Document::~Document() {
    // Tables point into records; drop them first.
    shapeTables.clear();
    records.clear();
}

// The first object's type is checked before the rest is parsed. On false the directory and the
// edit are set, but no records have been read.
bool Document::load(uint32_t offsetToCurrentEdit) {
    auto [directory, edit] = readPersistDirectory(*this, offsetToCurrentEdit);
    persistDirectory.emplace(std::move(directory));
    userEdit = edit;
    if (!checkDocumentContainer()) {
        return false;
    }
    checkPersistObjects();
    readRecords();
    collectShapeProperties();
    return true;
}

std::vector<Record*> Document::getRecords() {
    std::vector<Record*> result;
    result.reserve(records.size());
    for (auto& record : records) {
        result.push_back(record.get());
    }
    return result;
}

PersistDirectory& Document::getPersistDirectory() {
    if (!persistDirectory) {
        throw std::logic_error("document not loaded");
    }
    return *persistDirectory;
}

bool Document::checkDocumentContainer() {
    // No persist object at all: nothing this tool understands, and not a
    // failure of the file's structure it can name.
    PersistEntry* first = persistDirectory->getEntries().at(0);
    Record record;
    OLEStreamInputStream in(getOLEStream());
    record.readHeaderAt(in, first->offset);
    return record.getType() == DOCUMENT_CONTAINER;
}

// Every persist object must lie inside the stream, apart from every other:
// ids sharing one object would make the load re-read it once per id.
void Document::checkPersistObjects() {
    OLEStreamInputStream in(getOLEStream());
    RecordReader stream(in, getStreamSize());
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (const PersistEntry* entry : persistDirectory->getEntries()) {
        stream.seek(entry->offset, RECORD_OVERRUN);
        const RecordHeader header = stream.readHeader(RECORD_OVERRUN);
        stream.skip(header.recLen, RECORD_OVERRUN);
        extents.emplace_back(entry->offset, stream.tell());
    }
    std::sort(extents.begin(), extents.end());
    // Sorted by start, each extent needs comparing only with the one before it. Ends are
    // exclusive: 0 to 108 followed by 108 to 166 passes, while a second start at 100, or a
    // repeated offset, throws.
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].second) {
            throw IOException(stringDetail(OBJECTS_OVERLAP));
        }
    }
}

void Document::readRecords() {
    for (PersistEntry* entry : persistDirectory->getEntries()) {
        readPersistObject(*entry);
    }
}

// Flattens one persist object into the record list; a container's children
// are read through a cursor over its body. Iterative: the nesting depth is
// the file's choice.
void Document::readPersistObject(PersistEntry& entry) {
    OLEStreamInputStream in(getOLEStream());
    RecordReader stream(in, getStreamSize());
    stream.setProgress(progress);
    stream.seek(entry.offset, RECORD_OVERRUN);
    // The size before the push is the index the top record gets; saving and the owner lookup both
    // find the object through it.
    entry.recordIndex = static_cast<int32_t>(records.size());
    const RecordHeader top = stream.readHeader(RECORD_OVERRUN);
    records.push_back(std::make_unique<Record>());
    records.back()->setHeader(top);
    if (!top.isContainer()) {
        stream.skip(top.recLen, RECORD_OVERRUN);
        return;
    }
    std::vector<RecordReader> open;
    open.push_back(stream.readSubrange(top.recLen, RECORD_OVERRUN));
    // The stack holds one cursor per open container. A top record holding a container with one
    // atom, then another atom, is listed as top, container, inner atom, outer atom, and the write
    // relies on this order.
    while (!open.empty()) {
        if (open.back().atEnd()) {
            open.pop_back();
            continue;
        }
        // With one cursor open the header is a direct child of the top record; only deeper ones
        // are reported as a container's overrun.
        const char* overrun = open.size() == 1 ? RECORD_OVERRUN : CONTAINER_OVERRUN;
        const RecordHeader header = open.back().readHeader(overrun);
        records.push_back(std::make_unique<Record>());
        records.back()->setHeader(header);
        if (header.isContainer()) {
            RecordReader children = open.back().readSubrange(header.recLen, CONTAINER_OVERRUN);
            open.push_back(children);
        } else {
            open.back().skip(header.recLen, overrun);
        }
    }
}

void Document::collectShapeProperties() {
    OLEStreamInputStream in(getOLEStream());
    RecordReader stream(in, getStreamSize());
    // The persist object each record belongs to, by the index of its top record.
    std::vector<std::pair<size_t, uint32_t>> owners;
    for (const PersistEntry* entry : persistDirectory->getEntries()) {
        owners.emplace_back(static_cast<size_t>(entry->recordIndex), entry->persistId);
    }
    std::sort(owners.begin(), owners.end());
    size_t owner = 0;
    Record* lastShape = nullptr;
    for (size_t i = 0; i < records.size(); ++i) {
        // Owners are sorted by first record, so one forward pass is enough. With tops at records 0
        // and 5, records 0 to 4 belong to the first object and 5 onwards to the second.
        while (owner + 1 < owners.size() && owners[owner + 1].first <= i) {
            ++owner;
        }
        Record& record = *records[i];
        if (record.getType() == OFFICE_ART_FSP) {
            lastShape = &record;
        } else if (record.getType() == OFFICE_ART_FOPT) {
            try {
                shapeTables.push_back({std::make_unique<ShapeProperties>(stream, record, lastShape),
                                       owners.empty() ? 0 : owners[owner].second});
            } catch (const PropertySizeException&) {
                throw;
            } catch (const Exception&) {
                // An unreadable table is left out; its shape is not touched.
            } catch (const BadPropertyRecord&) {
            }
            // Cleared even after an unreadable table, so a later table without its own shape
            // record gets null and not an earlier shape.
            lastShape = nullptr;
        }
    }
}

uint32_t Document::getUserEditOffset() {
    if (userEditOffset == 0) {
        PersistDirectory& directory = getPersistDirectory();
        // The directory atom's header takes 8 bytes, each run word 4, and each object a 4-byte
        // offset plus its 8-byte record header; the bodies are added below. Two objects of 100 and
        // 50 bytes in one run give 8 + 4 + 24 + 150 = 186.
        uint64_t offset = 8 + 4ull * directory.countRuns() + 12ull * directory.getEntryCount();
        for (PersistEntry* entry : directory.getEntries()) {
            offset += records.at(static_cast<size_t>(entry->recordIndex))->getLength();
        }
        if (offset > 0x7FFFFFFF) {
            throw IOException(stringDetail("Document stream too large"));
        }
        // Kept from the first call on, so record lengths must be final by then; a later change of
        // the total makes save throw.
        userEditOffset = static_cast<uint32_t>(offset);
    }
    return userEditOffset;
}

uint64_t Document::writePersistObjects(OutputStream& out) {
    uint64_t written = 0;
    OLEStream& stream = getOLEStream();
    for (PersistEntry* entry : persistDirectory->getEntriesInWriteOrder()) {
        size_t index = static_cast<size_t>(entry->recordIndex);
        Record& top = *records.at(index);
        entry->length = top.getLength();
        written += top.write(out, stream);
        if (top.isContainer()) {
            int64_t remaining = entry->length;
            // A container's write returns only its 8 header bytes, as its children are list
            // entries of their own. With a length of 24 and two 12-byte atoms, remaining goes 24,
            // 12, 0.
            while (remaining > 0) {
                ++index;
                uint32_t size = records.at(index)->write(out, stream);
                remaining -= size;
                written += size;
            }
        }
    }
    return written;
}

void Document::save(OLEStorage& output) {
    create(output);
    uint32_t expectedEnd = getUserEditOffset();
    OLEStreamOutputStream stream(getOLEStream());
    ProgressOutputStream out(stream, progress);
    uint64_t written = writePersistObjects(out);
    PersistDirectory& directory = getPersistDirectory();
    written += 8 + 4ull * (directory.countRuns() + directory.getEntryCount());
    // Offsets in the new directory and in Current User assume this layout.
    if (written != expectedEnd) {
        throw IOException(stringDetail("Document stream size mismatch"));
    }
    // Needs the lengths that writePersistObjects stored, and sets the highest id that the next
    // line reads.
    directory.write(getOLEStream());
    writeLE32(userEdit->data() + userEdit::PERSIST_ID_SEED, directory.getMaxPersistId());

    uint8_t header[8];
    writeLE16(header, 0);
    writeLE16(header + 2, USER_EDIT_ATOM);
    writeLE32(header + 4, static_cast<uint32_t>(userEdit->size()));
    write(header, 8);
    // Steps back over the directory atom: with the user edit at 186, one run and two objects, 186
    // - 8 - 12 = 166, right after the last object.
    if (persistDirectoryOffset == 0) {
        persistDirectoryOffset = getUserEditOffset() - 8 -
                                 4 * static_cast<uint32_t>(directory.countRuns() + directory.getEntryCount());
    }
    writeLE32(userEdit->data() + userEdit::OFFSET_PERSIST_DIRECTORY, persistDirectoryOffset);
    write(userEdit->data(), static_cast<uint32_t>(userEdit->size()));
}

}  // namespace trimora
