#include <algorithm>

#include "errors/Exception.h"
#include "ppt/Document.h"
#include "ppt/RecordReader.h"

// Where a drawing belongs, for reports: the slide lists of the document
// container give slides their numbers; masters, notes and handouts are told
// apart by the type of the persist object that holds the drawing.
namespace trimora {

namespace {
constexpr uint16_t SLIDE_LIST_WITH_TEXT = 0x0FF0;
constexpr uint16_t SLIDE_PERSIST_ATOM = 0x03F3;
constexpr uint16_t MAIN_MASTER_CONTAINER = 0x03F8;
constexpr uint16_t NOTES_CONTAINER = 0x03F0;
constexpr uint16_t HANDOUT_CONTAINER = 0x0FC9;
constexpr uint16_t SLIDE_LIST_INSTANCE = 0;
constexpr uint16_t MASTER_LIST_INSTANCE = 1;
}  // namespace

void Document::collectSlideNumbers() {
    slidePersistIds.emplace();
    masterPersistIds.clear();
    std::vector<PersistEntry*> entries = getPersistDirectory().getEntries();
    if (entries.empty()) {
        return;
    }
    // The document container's records run up to the next persist object.
    const size_t first = static_cast<size_t>(entries.front()->recordIndex);
    size_t last = records.size();
    for (const PersistEntry* entry : entries) {
        const size_t index = static_cast<size_t>(entry->recordIndex);
        if (index > first) {
            last = std::min(last, index);
        }
    }
    OLEStreamInputStream in(getOLEStream());
    RecordReader stream(in, getStreamSize());
    int list = -1;  // instance of the slide list being read
    for (size_t i = first; i < last; ++i) {
        const Record& record = *records[i];
        if (record.getType() == SLIDE_LIST_WITH_TEXT) {
            list = record.getInstance();
        } else if ((list == SLIDE_LIST_INSTANCE || list == MASTER_LIST_INSTANCE) &&
                   record.getType() == SLIDE_PERSIST_ATOM && record.getLength() >= 4) {
            try {
                stream.seek(record.getBodyOffset(), "SlidePersistAtom");
                const uint32_t id = stream.readU32("SlidePersistAtom");
                (list == SLIDE_LIST_INSTANCE ? *slidePersistIds : masterPersistIds).push_back(id);
            } catch (const Exception&) {
                // A list entry the stream cannot hold numbers nothing.
            }
        }
    }
}

std::string Document::getShapeTablePlace(size_t index) {
    if (!slidePersistIds) {
        collectSlideNumbers();
    }
    const uint32_t persistId = shapeTables.at(index).persistId;
    auto slide = std::find(slidePersistIds->begin(), slidePersistIds->end(), persistId);
    if (slide != slidePersistIds->end()) {
        return std::to_string(slide - slidePersistIds->begin() + 1);
    }
    if (std::find(masterPersistIds.begin(), masterPersistIds.end(), persistId) != masterPersistIds.end()) {
        return "master";
    }
    const PersistEntry* entry = getPersistDirectory().find(persistId);
    if (!entry || entry->recordIndex < 0) {
        return {};
    }
    switch (records.at(static_cast<size_t>(entry->recordIndex))->getType()) {
        case MAIN_MASTER_CONTAINER:
            return "master";
        case NOTES_CONTAINER:
            return "notes";
        case HANDOUT_CONTAINER:
            return "handout";
        default:
            return {};
    }
}

}  // namespace trimora
