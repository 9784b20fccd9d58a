#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "io/BackgroundRelease.h"
#include "zlib/InflatedView.h"
#include "io/RepairedShape.h"

namespace trimora {

class Document;
class InflationBudget;
class OLEStream;
class PowerPointPresentation;
class Progress;
class Record;
class ShapeProperties;

constexpr uint16_t EX_OBJ_LIST_CONTAINER = 0x0409;
constexpr uint16_t EX_OLE_EMBED_CONTAINER = 0x0FCC;
constexpr uint16_t EX_OLE_OBJ_ATOM = 0x0FC3;
constexpr uint16_t EX_OLE_OBJ_STG = 0x1011;

// What every scanner of one repair shares.
struct EmbeddedWork {
    EmbeddedWork(Progress& progress, std::vector<RepairedShape>& shapes) : progress(&progress), shapes(&shapes) {}

    Progress* progress;
    // Shapes repaired in nested presentations are appended here; the
    // progress hears of each once its outermost embedded object is done.
    std::vector<RepairedShape>* shapes;
    // How far reading nested presentations in place may go before they are
    // inflated into temporary files instead.
    InflatedViewLimits viewLimits;
    // What the storages of the file may inflate to in all; none: no bound.
    InflationBudget* budget = nullptr;
    // Whether a nested presentation in or below which something was
    // repaired is saved into its record at once (a repair that writes), or
    // only counted (a check).
    bool save = false;
    // Where files no longer needed go, when given.
    BackgroundRelease* release = nullptr;
    // The rule that picks the shapes to repair; none: flattened objects.
    const std::function<bool(const ShapeProperties&)>* rule = nullptr;
};

// The scanner of one presentation's embedded presentations. Each is read,
// its own embedded presentations scanned (depth first), the flattened-object
// rule applied to it and, when anything in or below it was repaired and the
// work saves, written back into its record, repaired and recompressed; then
// everything read for it is let go. Memory grows with the depth of nesting,
// not with the number of objects.
class EmbeddedPPT {
public:
    // embedding: positions of the presentations that lead to this one;
    // views: how each of them is read in place (null when from a file).
    explicit EmbeddedPPT(EmbeddedWork& work, std::vector<int> embedding = {},
                         std::vector<std::shared_ptr<InflatedView>> views = {});
    ~EmbeddedPPT();
    EmbeddedPPT(const EmbeddedPPT&) = delete;
    EmbeddedPPT& operator=(const EmbeddedPPT&) = delete;

    // Finds the embedded presentations of the document and handles each as
    // described above. The declared sizes of its storages are claimed from
    // the budget together, before any is inflated. Throws what stops the
    // repair (RepairStopped, InflationRefused, a failed save); an object that
    // cannot be read is left as it was.
    void scan(Document& document);

    // Embedded presentations read here, and at every level below.
    size_t getObjectCount() const { return objectCount; }
    size_t getPresentationCount() const { return presentationCount; }
    bool anyChanged() const { return changed; }
    const std::vector<int>& getEmbedding() const { return embedding; }

    // Inflates `length` bytes of the stream from its position into target,
    // failing when they inflate to anything but `declaredSize` bytes (at
    // most declaredSize + 1 are ever written).
    static void extractObject(OLEStream& source, const std::string& target, uint32_t length, uint32_t declaredSize,
                              Progress& progress);

private:
    struct Candidate {
        Record* storageRecord;
        uint32_t declaredSize;
    };
    struct Opened;

    void findCandidate(Document& document, const std::vector<Record*>& records, const Record& atom,
                       std::vector<Candidate>& candidates);
    // Reads one object and handles it. False when reading it in place went
    // over its budget: nothing of it is kept, and it is to be tried again
    // through a temporary file.
    bool openObject(OLEStream& source, const Candidate& candidate, bool inPlace);
    // Applies the rule to an object read and scanned, and saves it when due.
    void finishObject(Opened& opened, Record& storageRecord, uint32_t declaredSize, EmbeddedPPT& inner);
    void saveObject(Opened& opened, Record& storageRecord, uint32_t declaredSize);
    void moveToFile(InflatedView& view);

    EmbeddedWork* work;
    std::vector<int> embedding;
    std::vector<std::shared_ptr<InflatedView>> views;
    size_t objectCount = 0;
    size_t presentationCount = 0;
    bool changed = false;
    // Each storage record is handed to at most one nested presentation.
    std::set<const Record*> takenStorageRecords;
};

// Scans the embedded presentations of the file's own presentation at every
// level (see EmbeddedPPT) and gives back the scanner of the top level.
std::unique_ptr<EmbeddedPPT> findEmbeddedObjects(PowerPointPresentation& presentation, EmbeddedWork& work);

}  // namespace trimora
