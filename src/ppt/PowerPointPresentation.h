#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ppt/CurrentUser.h"
#include "ppt/Document.h"
#include "storage/CompoundFile.h"

namespace trimora {

class Progress;

// Rejects files written by PowerPoint 4.0 and older: their root holds a
// "PP40" or "Header" stream. Throws OldVersionException.
class OldVersion {
public:
    explicit OldVersion(OLEStorage& storage);
    virtual ~OldVersion() = default;
};

// One PowerPoint 97-2003 file opened for repair, with the path its repaired
// copy is written to.
class PowerPointPresentation : public CompoundFile {
public:
    // progress (optional, not owned) hears of the work of the load and the save.
    PowerPointPresentation(const std::string& inputPath, const std::string& outputPath,
                           Progress* progress = nullptr);
    // The presentation read through `input`, an open descriptor of the file
    // inputPath named.
    PowerPointPresentation(FileDescriptor input, const std::string& inputPath, const std::string& outputPath,
                           Progress* progress = nullptr);
    // A presentation held by `bytes` (one embedded in another, say); `name`
    // stands for its path in messages.
    PowerPointPresentation(std::shared_ptr<RandomAccessSource> bytes, const std::string& name,
                           const std::string& outputPath, Progress* progress = nullptr);
    ~PowerPointPresentation() override;

    bool isPowerPoint() const { return powerPoint; }
    bool isEncrypted() const { return encrypted; }

    // Writes Current User, the compacted document and every other root element.
    void save();
    // Completes the output file and reports any failure to do so. The
    // destructor would complete it too, but could not report a failure.
    void commit();
    void releaseStreams();

    Document& getDocument() { return *document; }

private:
    void load(Progress* progress);

    std::unique_ptr<CurrentUser> currentUser;
    std::unique_ptr<Document> document;
    bool encrypted = false;
    bool powerPoint = false;
    Progress* progress = nullptr;
};

}  // namespace trimora
