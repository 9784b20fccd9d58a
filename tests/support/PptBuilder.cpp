/*
 * Builds PowerPoint binary files for tests from nested records, and parses document streams back
 * so that tests can look at the result. Rec trees become bytes, DocumentStreamBuilder lays them
 * out with persist directories and a chain of user edits, and PptFile stores the streams through
 * CompoundWriter; deck() drives that whole path from a short description. parseDocument goes the
 * other way, following the edit chain from the newest edit to the oldest, while parseRecord
 * decodes single records. Offsets link the parts, so a record must be in the stream before
 * anything can point to it.
 */
#include "support/PptBuilder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "io/LittleEndian.h"
#include "io/TempFile.h"

namespace trimora::test {

void appendLE16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void appendLE32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Bytes le32(uint32_t value) {
    Bytes out;
    appendLE32(out, value);
    return out;
}

// The bounds check is what stops the parsers below on short data: they read without checking first
// and let out_of_range end the parse.
static uint32_t getLE32(const Bytes& data, size_t at) {
    if (at + 4 > data.size()) throw std::out_of_range("read past end of test data");
    return readLE32(data.data() + at);
}

static uint16_t getLE16(const Bytes& data, size_t at) {
    if (at + 2 > data.size()) throw std::out_of_range("read past end of test data");
    return readLE16(data.data() + at);
}

Rec Rec::atom(uint16_t type, Bytes body, uint8_t version, uint16_t instance) {
    Rec r;
    r.type = type;
    r.version = version;
    r.instance = instance;
    r.body = std::move(body);
    return r;
}

// Version 0xF is what marks a container in the record header; the container flag makes bytes()
// serialize children instead of body.
Rec Rec::box(uint16_t type, std::vector<Rec> children, uint16_t instance) {
    Rec r;
    r.type = type;
    r.version = 0xF;
    r.instance = instance;
    r.children = std::move(children);
    r.container = true;
    return r;
}

// Children are serialized first, because the header in front of them needs their total length. The
// header takes 8 bytes: version in the low 4 bits and instance in the upper 12, then type and
// length. Version 2 with instance 75 gives 0x04B2, written as B2 04.
Bytes Rec::bytes() const {
    Bytes payload;
    if (container) {
        for (const Rec& child : children) {
            Bytes b = child.bytes();
            payload.insert(payload.end(), b.begin(), b.end());
        }
    } else {
        payload = body;
    }
    Bytes out;
    appendLE16(out, static_cast<uint16_t>((instance << 4) | (version & 0xF)));
    appendLE16(out, type);
    // An override changes only the number written here. The payload keeps its real size, and so
    // does the length of an enclosing container, which makes malformed records possible.
    appendLE32(out, lengthOverride.value_or(static_cast<uint32_t>(payload.size())));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Includes the 8-byte header. The record is serialized in full just to be measured.
uint32_t Rec::size() const { return static_cast<uint32_t>(bytes().size()); }

Rec fsp(uint32_t spid, uint32_t flags) {
    Bytes body = le32(spid);
    appendLE32(body, flags);
    return Rec::atom(0xF00A, body, 2, 75);
}

// Each property takes 6 bytes and the instance holds their number, which is how a reader finds
// where complexData begins: with 3 properties, at byte 18 of the body.
Rec fopt(const std::vector<std::pair<uint16_t, uint32_t>>& properties, const Bytes& complexData) {
    Bytes body;
    for (const auto& [opid, op] : properties) {
        appendLE16(body, opid);
        appendLE32(body, op);
    }
    body.insert(body.end(), complexData.begin(), complexData.end());
    return Rec::atom(0xF00B, body, 3, static_cast<uint16_t>(properties.size()));
}

Rec shape(uint32_t spid, uint32_t flags, const std::vector<std::pair<uint16_t, uint32_t>>& properties) {
    return Rec::box(0xF004, {fsp(spid, flags), fopt(properties)});
}

Rec flattenedOleShape(uint32_t spid) { return shape(spid, 0xA10, {{0x007F, 0x00800080}, {0x0104, 1}}); }
// Differs from flattenedOleShape in one added property, 0x010B, which carries the picture id.
Rec oleShapeWithPicture(uint32_t spid, uint32_t pictureId) {
    return shape(spid, 0xA10, {{0x007F, 0x00800080}, {0x0104, 1}, {0x010B, pictureId}});
}
Rec plainShape(uint32_t spid) { return shape(spid, 0xA00, {{0x0181, 0x08000004}}); }

Rec slide(std::vector<Rec> shapes) {
    // The number of shapes has to be taken before the vector is moved into the group below.
    Bytes fdg = le32(static_cast<uint32_t>(shapes.size()));
    appendLE32(fdg, 1024);
    Rec group = Rec::box(0xF003, std::move(shapes));
    Rec drawing = Rec::box(0xF002, {Rec::atom(0xF008, fdg, 0, 1), std::move(group)});
    Bytes slideAtom(24, 0);
    return Rec::box(0x03EE, {Rec::atom(0x03EF, slideAtom, 2), Rec::box(0x040C, {std::move(drawing)})});
}

// storageId is a persist id, not an offset: the exOleObjStg record must be given to
// DocumentStreamBuilder::object under the same id.
Rec exOleEmbed(uint32_t objectId, uint32_t storageId, uint32_t type) {
    Bytes atom = le32(1);            // how the object is shown: as content
    appendLE32(atom, type);          // 0: embedded
    appendLE32(atom, objectId);      // exObjId
    appendLE32(atom, 0);             // subType
    appendLE32(atom, storageId);     // persistIdRef
    appendLE32(atom, 0);             // unused
    Bytes embedAtom(8, 0);
    return Rec::box(0x0FCC, {Rec::atom(0x0FC3, atom, 1), Rec::atom(0x0FCD, embedAtom)});
}

Bytes zlibCompress(const Bytes& data) {
    // compressBound gives the worst case, so the buffer is large enough for whatever compress2
    // produces. The call replaces size with the real length, to which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    out.resize(size);
    return out;
}

Bytes zlibDecompress(const Bytes& data) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit failed");
    Bytes out;
    uint8_t buffer[65536];
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        // Only the part of the buffer that was filled is kept: with 65036 bytes still available,
        // 500 were produced.
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // Comes before the status check so that zlib's state is released on failure too. Truncated
    // input never reaches Z_STREAM_END and therefore throws.
    inflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("inflate failed");
    return out;
}

// The instance tells the two forms apart: 0 is the plain file, 1 is a zlib stream preceded by the
// uncompressed size in 4 bytes.
Rec exOleObjStg(const Bytes& compoundFile, bool compressed) {
    if (!compressed) {
        return Rec::atom(0x1011, compoundFile, 0, 0);
    }
    Bytes body = le32(static_cast<uint32_t>(compoundFile.size()));
    Bytes packed = zlibCompress(compoundFile);
    body.insert(body.end(), packed.begin(), packed.end());
    return Rec::atom(0x1011, body, 0, 1);
}

Bytes currentUserStream(uint32_t headerToken, uint32_t offsetToCurrentEdit, const std::string& userName,
                        bool withUnicodeName) {
    Bytes body;
    appendLE32(body, 0x14);
    appendLE32(body, headerToken);
    appendLE32(body, offsetToCurrentEdit);
    // Counts characters of the single-byte name and serves the Unicode copy as well: "ab" is
    // stored as length 2, with 2 bytes here and 4 bytes at the end.
    appendLE16(body, static_cast<uint16_t>(userName.size()));
    appendLE16(body, 0x03F4);
    body.push_back(3);
    body.push_back(0);
    appendLE16(body, 0);
    body.insert(body.end(), userName.begin(), userName.end());
    appendLE32(body, 8);
    if (withUnicodeName) {
        for (char c : userName) appendLE16(body, static_cast<uint8_t>(c));
    }
    return Rec::atom(0x0FF6, body).bytes();
}

// Only queues the record; its offset is known when flush() appends it. If an id is queued twice in
// one edit, both records are written and the directory points to the later one.
DocumentStreamBuilder& DocumentStreamBuilder::object(uint32_t persistId, Rec record) {
    pending.emplace_back(persistId, std::move(record));
    return *this;
}

DocumentStreamBuilder& DocumentStreamBuilder::commitEdit() {
    flush();
    return *this;
}

// Gives persistId the offset of another object's record without writing a second copy. sameAs must
// have been passed to object() by the time of the flush, or the lookup there throws.
DocumentStreamBuilder& DocumentStreamBuilder::alias(uint32_t persistId, uint32_t sameAs) {
    aliases.emplace_back(persistId, sameAs);
    return *this;
}

// Lengthens the edit chain cheaply: each round adds one 36-byte edit record that points to the
// previous edit and reuses the last directory, so no object is written again.
DocumentStreamBuilder& DocumentStreamBuilder::repeatEdits(uint32_t count) {
    // The loop needs an earlier edit and a directory to point to, so queued work, or an empty
    // first edit, is written before it.
    if (!pending.empty() || !aliases.empty() || edits.empty()) {
        flush();
    }
    for (uint32_t i = 0; i < count; ++i) {
        Bytes edit;
        appendLE32(edit, 256);
        appendLE16(edit, 0);
        edit.push_back(0);
        edit.push_back(3);
        appendLE32(edit, edits.back());
        appendLE32(edit, lastDirectory);
        appendLE32(edit, 1);
        appendLE32(edit, offsets.empty() ? 0 : offsets.rbegin()->first);
        appendLE16(edit, 1);
        appendLE16(edit, 0x5A5A);
        edits.push_back(static_cast<uint32_t>(stream.size()));
        Bytes editRecord = Rec::atom(0x0FF5, edit).bytes();
        stream.insert(stream.end(), editRecord.begin(), editRecord.end());
    }
    return *this;
}

// The order is fixed by the offsets: objects come first, then the directory that lists where they
// lie, then the edit that says where the directory lies.
void DocumentStreamBuilder::flush() {
    std::map<uint32_t, uint32_t> editOffsets;
    for (const auto& [id, record] : pending) {
        editOffsets[id] = static_cast<uint32_t>(stream.size());
        offsets[id] = static_cast<uint32_t>(stream.size());
        Bytes b = record.bytes();
        stream.insert(stream.end(), b.begin(), b.end());
    }
    pending.clear();
    // Resolved after the queued objects, so an alias can refer to an object of the same edit as
    // well as to one of an earlier edit.
    for (const auto& [id, sameAs] : aliases) {
        editOffsets[id] = offsets.at(sameAs);
    }
    aliases.clear();
    // Directory of this edit: runs of consecutive ids.
    Bytes directory;
    for (auto it = editOffsets.begin(); it != editOffsets.end();) {
        uint32_t first = it->first;
        std::vector<uint32_t> run;
        uint32_t expect = first;
        // A run ends at a gap in the ids or at 4095 entries, the most that the 12-bit count can
        // hold. Ids 1, 2 and 5 give the word 0x00200001 with two offsets, then 0x00100005 with
        // one.
        while (it != editOffsets.end() && it->first == expect && run.size() < 4095) {
            run.push_back(it->second);
            ++it;
            ++expect;
        }
        appendLE32(directory, first | (static_cast<uint32_t>(run.size()) << 20));
        for (uint32_t offset : run) appendLE32(directory, offset);
    }
    uint32_t directoryOffset = static_cast<uint32_t>(stream.size());
    lastDirectory = directoryOffset;
    Bytes dirRecord = Rec::atom(0x1772, directory).bytes();
    stream.insert(stream.end(), dirRecord.begin(), dirRecord.end());

    Bytes edit;
    appendLE32(edit, 256);                                  // lastSlideIdRef
    appendLE16(edit, 0);                                    // version
    edit.push_back(0);                                      // minorVersion
    edit.push_back(3);                                      // majorVersion
    // Zero marks the oldest edit, and parseDocument stops there.
    appendLE32(edit, edits.empty() ? 0 : edits.back());     // offsetLastEdit
    appendLE32(edit, directoryOffset);
    appendLE32(edit, 1);                                    // docPersistIdRef
    // The map is ordered by id, so its last key is the highest persist id given to object() so
    // far, over all edits.
    appendLE32(edit, offsets.empty() ? 0 : offsets.rbegin()->first);
    appendLE16(edit, 1);                                    // lastView
    appendLE16(edit, 0x5A5A);                               // reserved, kept as read
    edits.push_back(static_cast<uint32_t>(stream.size()));
    Bytes editRecord = Rec::atom(0x0FF5, edit).bytes();
    stream.insert(stream.end(), editRecord.begin(), editRecord.end());
}

// Flushes queued objects first, and writes an empty edit if there is none yet, so the stream has
// an edit to start reading from.
Bytes DocumentStreamBuilder::bytes() {
    if (!pending.empty() || edits.empty()) flush();
    return stream;
}

uint32_t DocumentStreamBuilder::currentEditOffset() {
    if (!pending.empty() || edits.empty()) flush();
    return edits.back();
}

// Patches an edit that is already in the stream, for instance to make the chain loop. Edits count
// from 0, the oldest. The field lies behind the 8-byte record header and 8 bytes of body, so for
// an edit at 100 it starts at 116.
void DocumentStreamBuilder::setLastEditPointer(uint32_t editIndex, uint32_t offsetLastEdit) {
    uint32_t at = edits.at(editIndex) + 8 + 8;
    for (int i = 0; i < 4; ++i) stream[at + i] = static_cast<uint8_t>(offsetLastEdit >> (8 * i));
}

void PptFile::write(const std::string& path) const {
    CompoundWriter writer(path);
    writer.setRootClassId(rootClassId);
    for (const auto& [name, id] : storages) writer.addStorage(name, id);
    if (withCurrentUser) {
        writer.addStream("Current User", currentUser.value_or(currentUserStream(headerToken, offsetToCurrentEdit)));
    }
    if (document) writer.addStream("PowerPoint Document", *document);
    for (const auto& [name, data] : streams) writer.addStream(name, data);
    // Called explicitly so that a failure reaches the test; the writer's destructor would swallow
    // it.
    writer.commit();
}

// CompoundWriter writes to a path only, so the bytes take a detour through a temporary file.
Bytes PptFile::bytes() const {
    TempFile file;
    write(file.getPath());
    return readFileBytes(file.getPath());
}

// Persist id 1 is the document, 2 the first slide, and the storages start at 3. Shape ids run on
// from 1025 across both slides and the master, so no two shapes share one.
PptFile deck(const DeckContents& contents) {
    std::vector<Rec> shapes;
    uint32_t spid = 1025;
    for (int i = 0; i < contents.flattened; ++i) shapes.push_back(flattenedOleShape(spid++));
    for (int i = 0; i < contents.withPicture; ++i) shapes.push_back(oleShapeWithPicture(spid++, static_cast<uint32_t>(i + 1)));
    for (int i = 0; i < contents.plain; ++i) shapes.push_back(plainShape(spid++));

    std::vector<Rec> documentChildren{Rec::atom(0x03E9, Bytes(40, 0), 1)};
    const uint32_t firstStorageId = 3;
    std::vector<Rec> storages;
    for (const Bytes& file : contents.embedded) storages.push_back(exOleObjStg(file));
    storages.insert(storages.end(), contents.rawStorages.begin(), contents.rawStorages.end());
    if (!storages.empty()) {
        std::vector<Rec> list{Rec::atom(0x040A, le32(static_cast<uint32_t>(storages.size())))};
        for (size_t i = 0; i < storages.size(); ++i) {
            // Object ids start at 1 and persist ids at 3, in the order of the storages vector. The
            // builder loop further down uses the same sum, and both must change together.
            list.push_back(exOleEmbed(static_cast<uint32_t>(i + 1), firstStorageId + static_cast<uint32_t>(i)));
        }
        // Adds an object that refers to the persist id of the first one, so two objects share a
        // single stored record.
        if (contents.shareFirstStorage) {
            list.push_back(exOleEmbed(static_cast<uint32_t>(storages.size() + 1), firstStorageId));
        }
        documentChildren.push_back(Rec::box(0x0409, std::move(list)));
    }
    // Persist ids after the storages: the second slide, then the master.
    const uint32_t slide2Id = firstStorageId + static_cast<uint32_t>(storages.size());
    // The master moves up by one only if there is a second slide. With two storages (3 and 4), the
    // second slide gets 5 and the master 6, or 5 when the slide is absent.
    const uint32_t masterId = slide2Id + (contents.flattenedOnSlide2 > 0 ? 1 : 0);
    std::vector<Rec> secondSlideShapes;
    for (int i = 0; i < contents.flattenedOnSlide2; ++i) secondSlideShapes.push_back(flattenedOleShape(spid++));
    std::vector<Rec> masterShapes;
    for (int i = 0; i < contents.flattenedOnMaster; ++i) masterShapes.push_back(flattenedOleShape(spid++));
    // The slide lists appear only when a second slide or a master needs them; instance 0 lists the
    // slides and instance 1 the master.
    if (contents.flattenedOnSlide2 > 0 || contents.flattenedOnMaster > 0) {
        auto persistAtom = [](uint32_t id) {
            Bytes body = le32(id);
            body.resize(20, 0);
            return Rec::atom(0x03F3, body);
        };
        std::vector<Rec> slides{persistAtom(2)};
        if (contents.flattenedOnSlide2 > 0) slides.push_back(persistAtom(slide2Id));
        documentChildren.push_back(Rec::box(0x0FF0, std::move(slides), 0));
        if (contents.flattenedOnMaster > 0) documentChildren.push_back(Rec::box(0x0FF0, {persistAtom(masterId)}, 1));
    }
    documentChildren.push_back(Rec::atom(0x03F0, Bytes(12, 0)));  // end of document, an unknown atom kept as is

    DocumentStreamBuilder builder;
    Rec slideRecord = slide(shapes);
    Rec documentRecord = Rec::box(0x03E8, std::move(documentChildren));
    builder.object(1, documentRecord).object(2, slideRecord);
    for (size_t i = 0; i < storages.size(); ++i) {
        builder.object(firstStorageId + static_cast<uint32_t>(i), storages[i]);
    }
    if (contents.flattenedOnSlide2 > 0) builder.object(slide2Id, slide(secondSlideShapes));
    // The master reuses the content built by slide() and puts it into a container of another type.
    if (contents.flattenedOnMaster > 0) builder.object(masterId, Rec::box(0x03F8, slide(masterShapes).children));
    builder.commitEdit();
    // Each round appends full copies of both records at new offsets and a directory with only ids
    // 1 and 2. The storages are still found through the directory of the first edit.
    for (int i = 0; i < contents.extraEdits; ++i) {
        // Incremental saves rewrite the document container and the changed slide.
        builder.object(1, documentRecord).object(2, slideRecord).commitEdit();
    }

    PptFile file;
    file.headerToken = contents.headerToken;
    file.document = builder.bytes();
    file.offsetToCurrentEdit = builder.currentEditOffset();
    file.streams = contents.streams;
    return file;
}

Bytes deckBytes(const DeckContents& contents) { return deck(contents).bytes(); }

Bytes readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Stream buffer iterators copy raw bytes; formatted input would skip those that look like
    // white space.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Decodes one record and, for a container, everything inside it. Too short a stream, or a length
// that runs past its end, throws out_of_range.
ParsedRecord parseRecord(const Bytes& stream, uint32_t offset) {
    ParsedRecord record;
    record.offset = offset;
    record.verInst = getLE16(stream, offset);
    record.type = getLE16(stream, offset + 2);
    record.length = getLE32(stream, offset + 4);
    // Computed in 64 bits, so a length close to 4 GiB cannot wrap round and pass the check.
    uint64_t end = static_cast<uint64_t>(offset) + 8 + record.length;
    if (end > stream.size()) throw std::out_of_range("record past end of stream");
    if (record.isContainer()) {
        uint32_t at = offset + 8;
        while (at < end) {
            record.children.push_back(parseRecord(stream, at));
            at += 8 + record.children.back().length;
        }
        // The last child may end beyond its container and still lie within the stream; the
        // children must fill the container exactly.
        if (at != end) throw std::runtime_error("container children do not fit");
    } else {
        record.body.assign(stream.begin() + offset + 8, stream.begin() + static_cast<long>(end));
    }
    return record;
}

// Starts at the newest edit, so userEdit comes from that one and editOffsets runs from newest to
// oldest.
ParsedDocument parseDocument(const Bytes& stream, uint32_t offsetToCurrentEdit) {
    ParsedDocument parsed;
    std::set<uint32_t> seen;
    uint32_t current = offsetToCurrentEdit;
    for (;;) {
        // Each edit offset may occur once; without this a chain that points back into itself would
        // never end.
        if (!seen.insert(current).second) throw std::runtime_error("edit loop");
        ParsedRecord edit = parseRecord(stream, current);
        if (edit.type != 0x0FF5) throw std::runtime_error("not a user edit");
        if (parsed.editOffsets.empty()) parsed.userEdit = edit.body;
        parsed.editOffsets.push_back(current);
        ParsedRecord dir = parseRecord(stream, getLE32(edit.body, 12));
        if (dir.type != 0x1772) throw std::runtime_error("not a directory");
        size_t at = 0;
        while (at + 4 <= dir.body.size()) {
            uint32_t word = getLE32(dir.body, at);
            at += 4;
            // Low 20 bits are the first id and the upper 12 the number of offsets that follow:
            // 0x00200001 means ids 1 and 2.
            uint32_t id = word & 0xFFFFF;
            for (uint32_t i = 0; i < (word >> 20); ++i, ++id, at += 4) {
                // emplace keeps an entry that is already there. As newer edits are read first, the
                // newest offset of an object wins over older ones.
                parsed.directory.emplace(id, getLE32(dir.body, at));
            }
        }
        uint32_t next = getLE32(edit.body, 8);
        if (next == 0) break;
        current = next;
    }
    return parsed;
}

// Collects depth first, so the flags come in stream order. They lie behind the 4-byte shape id, as
// fsp() writes them; an atom too short to hold both is skipped.
std::vector<uint32_t> shapeFlags(const ParsedRecord& record) {
    std::vector<uint32_t> flags;
    if (record.type == 0xF00A && record.body.size() >= 8) flags.push_back(getLE32(record.body, 4));
    for (const ParsedRecord& child : record.children) {
        auto more = shapeFlags(child);
        flags.insert(flags.end(), more.begin(), more.end());
    }
    return flags;
}

}  // namespace trimora::test
