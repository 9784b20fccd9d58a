/*
 * Turns a description held in memory into a compound file through libgsf, and reads such a file
 * back as a tree of CompoundEntry. The add calls change only a tree of Node; commit() then opens
 * the output, sets the root class identifier and lets TreeWriter write the tree depth first before
 * the output itself is committed. Elements added after that stay in memory, because a second
 * commit() returns at once. Reading recurses in the same shape and treats a GLib warning as
 * corruption. rewriteEntryName works apart from both, patching bytes of a finished file.
 */
#include "support/CompoundWriter.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-outfile-msole.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "io/FileDescriptor.h"
#include "storage/CompoundIO.h"
#include "storage/ElementNames.h"

namespace trimora {

using storage_detail::CompoundInput;
using storage_detail::CompoundOutput;
using storage_detail::GLibWarningCapture;
using storage_detail::GObjectRef;

namespace {

constexpr size_t CHUNK = 8192;

// One element waiting to be written. isStorage decides which fields count: classId and children
// for a storage, bytes or sourceFile for a stream. Children are held by value, so a pointer or
// reference to a Node is good only until its parent's vector grows.
struct Node {
    std::string name;
    bool isStorage = true;
    ClassId classId{};
    std::vector<uint8_t> bytes;
    std::string sourceFile;  // when not empty, the stream's bytes come from this file
    std::vector<Node> children;

    // Names are compared by the storage layer's own rule, not by ==, so the duplicate check in
    // newStream follows the same rule. Only direct children are searched.
    Node* find(const std::string& childName) {
        auto found = std::find_if(children.begin(), children.end(), [&](const Node& child) {
            return storage_detail::elementNamesEqual(child.name, childName);
        });
        return found == children.end() ? nullptr : &*found;
    }
};


// Empty parts are dropped, so "/a//b/" gives "a" and "b", while "" and "/" throw. The result is
// therefore never empty, which newStream relies on when it takes back() and size() - 1.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash, find returns npos and min turns it into the path's end. For
        // "a/b" the second round has start 2 and slash 3, takes "b", and start becomes 4, which
        // ends the loop.
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) {
            parts.push_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    for (const std::string& part : parts) {
        if (!storage_detail::isValidElementName(part)) {
            throw Exception(stringDetail("Invalid element name [" + part + "]"));
        }
    }
    if (parts.empty()) {
        throw Exception(stringDetail("Invalid element path [" + path + "]"));
    }
    return parts;
}


// Writes each element completely, children included, and closes it before its next sibling is
// created. It keeps a reference to the output, which must outlive it.
class TreeWriter {
public:
    explicit TreeWriter(CompoundOutput& output) : output(output) {}

    void writeChildren(const Node& storage, GsfOutfile* parent) {
        for (const Node& child : storage.children) {
            // A fresh capture for each child lets a warning be reported with the name of the
            // element being written.
            GLibWarningCapture capture;
            GObjectRef<GsfOutput> element(gsf_outfile_new_child(parent, child.name.c_str(), child.isStorage));
            if (!element) {
                fail(nullptr, child.name);
            }
            if (child.isStorage) {
                if (!gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(element.get()), child.classId.data())) {
                    fail(element.get(), child.name);
                }
                writeChildren(child, GSF_OUTFILE(element.get()));
            } else if (child.sourceFile.empty()) {
                write(element.get(), child.bytes.data(), child.bytes.size(), child.name);
            } else {
                writeFromFile(element.get(), child);
            }
            // A storage gets here only after its children are written. Successful writes are not
            // enough: a failed close, a failure noted by the output or a GLib warning each make
            // the element count as failed.
            if (!gsf_output_close(element.get()) || output.hasFailed(element.get()) || capture.warned()) {
                fail(element.get(), child.name);
            }
        }
    }

private:
    CompoundOutput& output;

    [[noreturn]] void fail(GsfOutput* element, const std::string& name) const {
        storage_detail::throwStorageFailure(output.failureCode(element), "writing element [" + name + "]");
    }

    void write(GsfOutput* element, const uint8_t* data, size_t count, const std::string& name) const {
        // An empty stream needs no write, since creating and closing the element is enough; this
        // also keeps the possibly null data() of an empty vector away from libgsf.
        if (count > 0 && (!gsf_output_write(element, count, data) || output.hasFailed(element))) {
            fail(element, name);
        }
    }

    // The source file is opened during commit(), not when the stream is added, so it must still
    // exist then with the wanted content. At most CHUNK bytes of it are held at a time.
    void writeFromFile(GsfOutput* element, const Node& stream) const {
        FileDescriptor source(::open(stream.sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (source.get() < 0) {
            storage_detail::throwStorageFailure(hresult::fromErrno(errno), "reading [" + stream.sourceFile + "]");
        }
        std::vector<uint8_t> chunk(CHUNK);
        for (;;) {
            const ssize_t got = ::read(source.get(), chunk.data(), chunk.size());
            // A signal can interrupt the read before any data arrives; that is no failure, so the
            // read is tried again.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                storage_detail::throwStorageFailure(hresult::fromErrno(errno), "reading [" + stream.sourceFile + "]");
            }
            if (got == 0) {
                return;
            }
            write(element, chunk.data(), static_cast<size_t>(got), stream.name);
        }
    }
};

// Reads a stream whole; fixtures and tests only.
std::vector<uint8_t> readStreamBytes(GsfInput* stream, const std::string& context) {
    const gsf_off_t size = gsf_input_size(stream);
    // A negative size counts as zero, and an empty stream is returned without a seek or a read.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<gsf_off_t>(size, 0)));
    // gsf_input_seek returns true on failure, unlike most calls here, so a true result leads to
    // the throw.
    if (!bytes.empty() &&
        (gsf_input_seek(stream, 0, G_SEEK_SET) || gsf_input_read(stream, bytes.size(), bytes.data()) == nullptr)) {
        storage_detail::throwStorageFailure(hresult::STG_E_READFAULT, context);
    }
    return bytes;
}

// Fills entry.children in libgsf's index order, descending into each storage before going on to
// its next sibling. One unreadable child fails the whole read, so a caller never gets a partial
// tree.
void readChildren(GsfInfile* storage, CompoundEntry& entry, const std::string& context) {
    const int count = gsf_infile_num_children(storage);
    for (int i = 0; i < count; ++i) {
        GLibWarningCapture capture;
        const char* name = gsf_infile_name_by_index(storage, i);
        GObjectRef<GsfInput> child(gsf_infile_child_by_index(storage, i));
        if (name == nullptr || !child) {
            storage_detail::throwStorageFailure(hresult::STG_E_DOCFILECORRUPT, context);
        }
        CompoundEntry childEntry;
        childEntry.name = name;
        childEntry.isStorage = storage_detail::isStorage(child.get());
        if (childEntry.isStorage) {
            gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child.get()), childEntry.classId.data());
            readChildren(GSF_INFILE(child.get()), childEntry, context);
        } else {
            childEntry.data = readStreamBytes(child.get(), context);
        }
        // libgsf may hand back data and still complain about the file; such a child is refused
        // although its calls succeeded.
        if (capture.warned()) {
            storage_detail::throwStorageFailure(hresult::STG_E_DOCFILECORRUPT, context);
        }
        entry.children.push_back(std::move(childEntry));
    }
}

}  // namespace

struct CompoundWriter::Impl {
    std::string path;
    Node root;
    bool committed = false;

    // Walks the first count parts down from the root and creates what is missing. For the stream
    // "A/B/C" count is 2, so storages A and B are found or made; count 0 gives the root. A stream
    // in the way throws.
    Node& storageAt(const std::vector<std::string>& parts, size_t count) {
        Node* node = &root;
        for (size_t i = 0; i < count; ++i) {
            Node* child = node->find(parts[i]);
            if (child == nullptr) {
                node->children.push_back(Node{});
                node->children.back().name = parts[i];
                // Taken after push_back, because growing the vector can move the siblings and
                // leave older pointers dangling.
                child = &node->children.back();
            } else if (!child->isStorage) {
                throw Exception(stringDetail("Not a storage [" + parts[i] + "]"));
            }
            node = child;
        }
        return *node;
    }

    // A name already used in the parent is refused, whether by a stream or a storage. Callers fill
    // the returned reference at once, as it is lost when the parent gets another child.
    Node& newStream(const std::string& path) {
        const std::vector<std::string> parts = splitPath(path);
        Node& parent = storageAt(parts, parts.size() - 1);
        if (parent.find(parts.back()) != nullptr) {
            throw Exception(stringDetail("Duplicate element [" + path + "]"));
        }
        Node stream;
        stream.name = parts.back();
        stream.isStorage = false;
        parent.children.push_back(std::move(stream));
        return parent.children.back();
    }
};

CompoundWriter::CompoundWriter(const std::string& path) : pimpl(std::make_unique<Impl>()) {
    pimpl->path = path;
    pimpl->root.name = "Root Entry";
}

// A destructor must not let an exception out, so a failure here goes unseen.
CompoundWriter::~CompoundWriter() {
    if (!pimpl->committed) {
        try {
            commit();
        } catch (...) {
            // Callers that care commit explicitly.
        }
    }
}

void CompoundWriter::setRootClassId(const ClassId& id) { pimpl->root.classId = id; }

// Naming an existing storage is no error: its class identifier is replaced, also by the all-zero
// default.
void CompoundWriter::addStorage(const std::string& path, const ClassId& id) {
    const std::vector<std::string> parts = splitPath(path);
    pimpl->storageAt(parts, parts.size()).classId = id;
}

void CompoundWriter::addStream(const std::string& path, const std::vector<uint8_t>& bytes) {
    pimpl->newStream(path).bytes = bytes;
}

void CompoundWriter::addStreamFromFile(const std::string& path, const std::string& sourceFile) {
    pimpl->newStream(path).sourceFile = sourceFile;
}

void CompoundWriter::commit() {
    if (pimpl->committed) {
        return;
    }
    // Set before any work, so a commit that throws is not tried again by a later call or by the
    // destructor.
    pimpl->committed = true;
    CompoundOutput output(pimpl->path);
    {
        GLibWarningCapture capture;
        if (!gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(output.root()), pimpl->root.classId.data())) {
            storage_detail::throwStorageFailure(output.failureCode(nullptr), "writing element [Root Entry]");
        }
    }
    TreeWriter(output).writeChildren(pimpl->root, output.root());
    output.commit();
}

void rewriteEntryName(const std::string& path, const std::string& name, const std::array<uint8_t, 64>& field,
                      uint16_t length) {
    constexpr size_t HEADER = 512;
    constexpr size_t ENTRY = 128;
    std::vector<uint8_t> written;
    {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        uint8_t piece[8192];
        ssize_t got = 0;
        // A file that cannot be opened leaves the buffer empty, and the call then ends in the "No
        // entry named" exception.
        while (fd.isOpen() && (got = ::read(fd.get(), piece, sizeof piece)) > 0) {
            written.insert(written.end(), piece, piece + got);
        }
    }
    // The name as written: UTF-16LE with its terminator.
    std::vector<uint8_t> units;
    // Each byte becomes one UTF-16 unit, which is right for ASCII names only: "Ab" gives 41 00 62
    // 00 00 00, a length of 6.
    for (unsigned char c : name) {
        units.push_back(c);
        units.push_back(0);
    }
    units.push_back(0);
    units.push_back(0);
    // Entries lie on 128-byte boundaries after the header; the stream data
    // of fixtures never looks like one.
    for (size_t at = HEADER; at + ENTRY <= written.size(); at += ENTRY) {
        const uint8_t* e = written.data() + at;
        const bool named = e[0x40] == units.size() && e[0x41] == 0 && std::equal(units.begin(), units.end(), e);
        // In a directory entry the byte at 0x42 is the object type, 1 for a storage and 2 for a
        // stream. The root entry has another type and is not matched.
        if (!named || (e[0x42] != 1 && e[0x42] != 2)) {
            continue;
        }
        // The length field follows the 64-byte name directly, so one write of 66 bytes covers
        // both. The length is stored as given, low byte first, without a check against the field.
        std::vector<uint8_t> patch(field.begin(), field.end());
        patch.push_back(static_cast<uint8_t>(length & 0xFF));
        patch.push_back(static_cast<uint8_t>(length >> 8));
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd.isOpen() || ::pwrite(fd.get(), patch.data(), patch.size(), static_cast<off_t>(at)) !=
                                static_cast<ssize_t>(patch.size())) {
            throw Exception(stringDetail("Cannot rewrite [" + path + "]"));
        }
        return;
    }
    throw Exception(stringDetail("No entry named [" + name + "] in [" + path + "]"));
}

// Compares names exactly and takes no path, so a deeper element needs one call for each level.
const CompoundEntry* CompoundEntry::child(const std::string& childName) const {
    auto found = std::find_if(children.begin(), children.end(),
                              [&](const CompoundEntry& entry) { return entry.name == childName; });
    return found == children.end() ? nullptr : &*found;
}

namespace {
CompoundEntry readWholeTree(const CompoundInput& input) {
    CompoundEntry root;
    root.name = "Root Entry";
    root.isStorage = true;
    gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(input.root()), root.classId.data());
    readChildren(input.root(), root, "reading storage [" + input.path() + "]");
    return root;
}
}  // namespace

// The temporary input lives until the full expression ends, so it stays open for the whole read.
CompoundEntry readCompoundTree(const std::string& path) { return readWholeTree(CompoundInput(path)); }

CompoundEntry readCompoundTree(std::shared_ptr<RandomAccessSource> bytes, const std::string& name) {
    return readWholeTree(CompoundInput(std::move(bytes), name));
}

}  // namespace trimora
