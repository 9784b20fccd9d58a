#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "io/BackgroundRelease.h"
#include "zlib/InflatedView.h"
#include "io/TempFile.h"
#include "repair/RepairedShape.h"

namespace trimora {

class Document;
class OLEStream;
class PowerPointPresentation;
class Progress;
class Record;

constexpr uint16_t EX_OBJ_LIST_CONTAINER = 0x0409;
constexpr uint16_t EX_OLE_EMBED_CONTAINER = 0x0FCC;
constexpr uint16_t EX_OLE_OBJ_ATOM = 0x0FC3;
constexpr uint16_t EX_OLE_OBJ_STG = 0x1011;

class EmbeddedPPT;

// One embedded presentation: the inflated storage it reads, and the record of
// the outer document that receives it back, repaired and recompressed, when
// it or a presentation inside it was repaired.
struct EmbeddedObject {
    std::unique_ptr<PowerPointPresentation> presentation;
    Record* storageRecord = nullptr;  // owned by the outer Document
    uint32_t inflatedSize = 0;
    // The storage read in place from the outer document, or, when that
    // proved too costly, inflated into a temporary file.
    std::shared_ptr<InflatedView> view;
    std::unique_ptr<TempFile> extracted;
    // The scanner of this presentation's own embedded presentations.
    EmbeddedPPT* inner = nullptr;
    // Shapes repaired in this presentation itself, and whether anything was
    // repaired in it or below it.
    int fixedHere = 0;
    bool changed = false;

    EmbeddedObject();
    ~EmbeddedObject();
    EmbeddedObject(EmbeddedObject&&) noexcept;
    EmbeddedObject& operator=(EmbeddedObject&&) noexcept;
};

// The scanner of one presentation's embedded presentations.
class EmbeddedPPT {
public:
    // embedding: positions of the presentations that lead to this one;
    // views: how each of them is read in place (null when from a file).
    EmbeddedPPT(Progress& progress, std::vector<int> embedding = {},
                std::vector<std::shared_ptr<InflatedView>> views = {});
    virtual ~EmbeddedPPT();
    EmbeddedPPT(const EmbeddedPPT&) = delete;
    EmbeddedPPT& operator=(const EmbeddedPPT&) = delete;

    void scan(Document& document, std::vector<std::unique_ptr<EmbeddedPPT>>& scanners);
    // Applies the flattened-object rule to every nested presentation of this
    // scanner, appending what it repaired to `shapes`.
    void fixObjects(std::vector<RepairedShape>& shapes);
    // Marks the objects in which, or below which, something was repaired;
    // scanners of nested presentations must have been marked first.
    bool markChanged();
    // Saves and recompresses each changed nested presentation into its
    // record; the others keep their stored bytes. Files no longer needed go
    // to release when given.
    void repairObjects(BackgroundRelease* release = nullptr);

    size_t getObjectCount() const { return objects.size(); }
    bool anyChanged() const;
    const std::vector<int>& getEmbedding() const { return embedding; }
    // How far reading nested presentations in place may go before they are
    // inflated into temporary files instead; nested scanners inherit it.
    void setViewLimits(const InflatedViewLimits& limits) { viewLimits = limits; }

    // Inflates `length` bytes of the stream from its position into target,
    // failing when they inflate to anything but `declaredSize` bytes (at
    // most declaredSize + 1 are ever written).
    static void extractObject(OLEStream& source, const std::string& target, uint32_t length, uint32_t declaredSize,
                              Progress& progress);

private:
    void handleOleObjAtom(Document& document, const std::vector<Record*>& records, const Record& atom,
                          std::vector<std::unique_ptr<EmbeddedPPT>>& scanners);
    // Opens and scans one object, keeping it when it is a presentation.
    // False when reading it in place went over its budget: nothing of it is
    // kept, and it is to be tried again through a temporary file.
    bool openObject(OLEStream& source, Record& storageRecord, uint32_t declaredSize, bool inPlace,
                    std::vector<std::unique_ptr<EmbeddedPPT>>& scanners);

    Progress* progress;
    std::vector<int> embedding;
    std::vector<std::shared_ptr<InflatedView>> views;
    InflatedViewLimits viewLimits;
    std::vector<EmbeddedObject> objects;
    // Each storage record is handed to at most one nested presentation.
    std::set<const Record*> takenStorageRecords;
};

// Appends a scanner for the presentation to `scanners` and scans it; nested
// presentations append theirs after it, depth first.
void findEmbeddedObjects(PowerPointPresentation& presentation, Progress& progress,
                         std::vector<std::unique_ptr<EmbeddedPPT>>& scanners,
                         const InflatedViewLimits& viewLimits = {});

}  // namespace trimora
