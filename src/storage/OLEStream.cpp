/*
 * Reads and writes single root streams through libgsf elements and turns failures into
 * IOException. The read side keeps its own 64-bit position and moves libgsf's only when a read
 * needs it, so seeking cannot fail on account of the file. The write side shares its element with
 * the storage, which closes it as soon as another stream is created or the output is committed.
 * Ranges are served by a separately opened element, and the adapter classes at the end forward to
 * OLEStream.
 */
#include <gsf/gsf-outfile.h>

#include <algorithm>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "storage/ElementNames.h"
#include "storage/OLEStorage.h"
#include "storage/StorageImpl.h"

namespace trimora {

using storage_detail::GLibWarningCapture;
using storage_detail::GObjectRef;

namespace {

[[noreturn]] void throwStreamFailure(uint32_t code, const char* context) {
    throw IOException(hresultDetail(code, context));
}

// A stretch of a stream, read through an element of its own.
class StreamRange : public RandomAccessSource {
public:
    StreamRange(GObjectRef<GsfInput> stream, uint64_t start, uint64_t length)
        : stream(std::move(stream)), start(start), length(length) {}
    uint64_t size() const override { return length; }

    size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) override {
        if (offset >= length || count == 0) {
            return 0;
        }
        // The check above guarantees offset < length, so the subtraction cannot wrap. With length
        // 100, offset 90 and count 20, 10 bytes are read.
        count = static_cast<size_t>(std::min<uint64_t>(count, length - offset));
        GsfInput* input = stream.get();
        GLibWarningCapture capture;
        // libgsf's seek answers TRUE on failure.
        if (gsf_input_seek(input, static_cast<gsf_off_t>(start + offset), G_SEEK_SET) ||
            gsf_input_read(input, count, buffer) == nullptr || capture.warned()) {
            throwStreamFailure(hresult::STG_E_READFAULT, "reading stream");
        }
        return count;
    }

private:
    GObjectRef<GsfInput> stream;
    uint64_t start;
    uint64_t length;
};

}  // namespace

OLEStream::OLEStream() : pimpl(std::make_unique<Impl>()) {}

OLEStream::~OLEStream() = default;

bool OLEStream::open(OLEStorage& storage, const std::string& name) {
    storage.checkReadStorage();
    // The read state is cleared before the lookup, so a failed open leaves the stream closed with
    // size 0 instead of still showing the previous one. The write side is not touched.
    pimpl->readStream.reset();
    pimpl->readRoot.reset();
    pimpl->size = 0;
    pimpl->position = 0;
    GsfInfile* root = storage.impl().input->root();
    GObjectRef<GsfInput> stream = storage_detail::openRootStream(root, name);
    if (!stream) {
        return false;
    }
    const gsf_off_t size = gsf_input_size(stream.get());
    pimpl->size = size > 0 ? static_cast<uint64_t>(size) : 0;
    pimpl->readStream = std::move(stream);
    // A reference of its own keeps the root object alive for openRange, even after the storage has
    // let go of it.
    pimpl->readRoot.reset(GSF_INFILE(g_object_ref(root)));
    pimpl->readName = name;
    return true;
}

bool OLEStream::create(OLEStorage& storage, const std::string& name) {
    storage.checkWriteStorage();
    OLEStorage::Impl& owner = storage.impl();
    // Names are compared without regard to case, so "DATA" is refused once "Data" exists. The
    // refusal comes before the previous child is closed, which leaves that stream writable.
    if (!storage_detail::isValidElementName(name) ||
        std::any_of(owner.createdNames.begin(), owner.createdNames.end(),
                    [&name](const std::string& created) { return storage_detail::elementNamesEqual(created, name); })) {
        return false;
    }
    if (uint32_t failure = owner.closeOpenChild(); failure != 0) {
        throwStreamFailure(failure, "writing stream");
    }
    GLibWarningCapture capture;
    GObjectRef<GsfOutput> child(gsf_outfile_new_child(owner.output->root(), name.c_str(), FALSE));
    if (!child || capture.warned()) {
        return false;
    }
    // Recorded only once the child exists, so a name that libgsf turned down may be tried again.
    owner.createdNames.push_back(name);
    // Two references to one child: the storage needs its own to close it, and this stream needs
    // one to write and to notice that it was closed.
    owner.openChild.reset(GSF_OUTPUT(g_object_ref(child.get())));
    pimpl->writeStream = std::move(child);
    // A plain pointer without ownership: the storage must outlive every write through this stream.
    pimpl->writeOwner = &owner;
    return true;
}

uint32_t OLEStream::read(uint8_t* buffer, uint32_t count, uint32_t* countRead) {
    // A zero count returns before the handle check and leaves countRead untouched.
    if (count == 0) {
        return 0;
    }
    if (!pimpl->readStream) {
        throwStreamFailure(hresult::STG_E_INVALIDHANDLE, "reading stream");
    }
    if (pimpl->position >= pimpl->size) {
        throwStreamFailure(0, "reading 0 bytes from stream");
    }
    // Reads stop at the end of the stream: with size 100 and position 90, a request for 20 bytes
    // asks libgsf for 10. Asking for more would fail the whole read.
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(count, pimpl->size - pimpl->position));
    GsfInput* input = pimpl->readStream.get();
    GLibWarningCapture capture;
    // libgsf reads all or nothing, and its seek answers TRUE on failure.
    const bool positioned = gsf_input_tell(input) == static_cast<gsf_off_t>(pimpl->position) ||
                            !gsf_input_seek(input, static_cast<gsf_off_t>(pimpl->position), G_SEEK_SET);
    if (!positioned || gsf_input_read(input, wanted, buffer) == nullptr || capture.warned()) {
        throwStreamFailure(hresult::STG_E_READFAULT, "reading stream");
    }
    // Advanced only after success, so a failed read leaves the position where it was. The next
    // read compares it with libgsf's own position and seeks if they differ.
    pimpl->position += wanted;
    if (countRead != nullptr) {
        *countRead = wanted;
    }
    return wanted;
}

void OLEStream::write(const uint8_t* buffer, uint32_t count) {
    GsfOutput* output = pimpl->writeStream.get();
    if (output == nullptr) {
        throwStreamFailure(hresult::STG_E_INVALIDHANDLE, "writing stream");
    }
    if (gsf_output_is_closed(output)) {
        // A later create (or the commit) closed this stream.
        throwStreamFailure(hresult::STG_E_REVERTED, "writing stream");
    }
    if (count == 0) {
        return;
    }
    GLibWarningCapture capture;
    const bool written = gsf_output_write(output, count, buffer);
    // A full disk often shows only in the error state, with every call "succeeding".
    if (!written || capture.warned() || pimpl->writeOwner->output->hasFailed(output)) {
        throwStreamFailure(pimpl->writeOwner->output->failureCode(output), "writing stream");
    }
}

void OLEStream::seek(int32_t offset, int origin) {
    if (!pimpl->readStream) {
        throwStreamFailure(hresult::STG_E_INVALIDHANDLE, "setting seek pointer");
    }
    // The offset is the low half of an unsigned 64-bit move; like the
    // structured-storage service, a position beyond the end is allowed.
    const uint64_t move = static_cast<uint32_t>(offset);
    // Moves only go forward: an offset of -1 becomes 4294967295, so SEEK_FROM_CURRENT at position
    // 10 leads to 4294967305.
    switch (origin) {
    case SEEK_FROM_BEGIN:
        pimpl->position = move;
        break;
    case SEEK_FROM_CURRENT:
        pimpl->position += move;
        break;
    case SEEK_FROM_END:
        pimpl->position = pimpl->size + move;
        break;
    default:
        throwStreamFailure(hresult::STG_E_INVALIDFUNCTION, "setting seek pointer");
    }
}

uint32_t OLEStream::tell() {
    if (!pimpl->readStream) {
        throwStreamFailure(hresult::STG_E_INVALIDHANDLE, "getting seek pointer");
    }
    // Only the low 32 bits are reported: position 4294967305 comes back as 9.
    return static_cast<uint32_t>(pimpl->position);
}

bool OLEStream::isOpen() const { return pimpl->readStream != nullptr; }

bool OLEStream::hasAtLeast(uint32_t n) const {
    // Any size with a bit set in its high half exceeds every 32-bit n. Without that test a stream
    // of exactly 4294967296 bytes, whose low half is 0, would seem empty. The whole size counts,
    // not what remains after the position.
    return (pimpl->size >> 32) != 0 || n <= static_cast<uint32_t>(pimpl->size);
}

uint64_t OLEStream::getSize() const { return pimpl->size; }

std::shared_ptr<RandomAccessSource> OLEStream::openRange(uint64_t offset, uint64_t length) const {
    if (!pimpl->readStream) {
        throwStreamFailure(hresult::STG_E_INVALIDHANDLE, "reading stream");
    }
    // A second element, not a duplicate: libgsf's duplicate of a small
    // stream lacks the data it preloaded.
    GObjectRef<GsfInput> stream = storage_detail::openRootStream(pimpl->readRoot.get(), pimpl->readName);
    if (!stream) {
        throwStreamFailure(hresult::STG_E_READFAULT, "reading stream");
    }
    const uint64_t size = std::min<uint64_t>(pimpl->size, static_cast<uint64_t>(std::max<gsf_off_t>(gsf_input_size(stream.get()), 0)));
    // Clamping start first keeps size - start from wrapping. For a size of 100, offset 120 gives
    // start 100 and length 0, a range whose reads return 0; offset 90 with length 20 gives 10
    // bytes.
    const uint64_t start = std::min(offset, size);
    return std::make_shared<StreamRange>(std::move(stream), start, std::min(length, size - start));
}

uint32_t OLEStreamInputStream::read(uint8_t* buffer, uint32_t count) {
    // Must start at 0, since a read of zero bytes does not set it.
    uint32_t countRead = 0;
    stream->read(buffer, count, &countRead);
    return countRead;
}

int OLEStreamInputStream::readByte() {
    uint8_t value = 0;
    return read(&value, 1) == 1 ? value : -1;
}

void OLEStreamInputStream::seek(int32_t offset, int origin) { stream->seek(offset, origin); }

int32_t OLEStreamInputStream::tell() { return static_cast<int32_t>(stream->tell()); }

void OLEStreamOutputStream::writeByte(int value) {
    const uint8_t byte = static_cast<uint8_t>(value & 0xFF);
    write(&byte, 1);
}

void OLEStreamOutputStream::write(const uint8_t* buffer, uint32_t count) { stream->write(buffer, count); }

}  // namespace trimora
