/*
 * Carries the input's elements over to the output storage, except root streams with an excluded
 * name. copyRemainingElements walks the root's children and hands each to an ElementCopier, which
 * recurses through storages and moves stream bytes through one shared buffer. Failures inside the
 * copier travel as a CopyFailure holding only a code; the top level adds the name of the root
 * element and throws the caller's exception. Each stream is closed before its next sibling opens,
 * and the root's class id is copied last.
 */
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-outfile-msole.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "storage/ElementNames.h"
#include "storage/OLEStorage.h"
#include "storage/StorageImpl.h"

namespace trimora {

using storage_detail::CompoundOutput;
using storage_detail::GLibWarningCapture;
using storage_detail::GObjectRef;
using storage_detail::isStorage;
using storage_detail::throwStorageFailure;

namespace {

// Large pieces: few calls into the library and the kernel per mebibyte.
constexpr size_t COPY_CHUNK = 256 * 1024;
// Names the root in the error message when its class id cannot be copied; no element is looked up
// by it.
constexpr const char* ROOT_ENTRY_NAME = "Root Entry";

// A failed element copy, turned into the caller's exception at the top.
struct CopyFailure {
    uint32_t code;
};

// The comparison is byte for byte, so a name differing only in case is not excluded.
bool isExcludedStreamName(const char* name) {
    return std::any_of(std::begin(excludedStreamNames), std::end(excludedStreamNames),
                       [name](const char* excluded) { return std::strcmp(name, excluded) == 0; });
}


// Copies elements between two open compound files, one element at a time,
// so that libgsf never has two growing children open.
class ElementCopier {
public:
    // Both arguments are kept as references and must outlive the copier.
    ElementCopier(CompoundOutput& output, const std::function<void(uint64_t)>& onCopied)
        : output(output), onCopied(onCopied), buffer(std::make_unique_for_overwrite<uint8_t[]>(COPY_CHUNK)) {}

    void copyElement(GsfInput* element, GsfOutfile* parent, const char* name) {
        if (isStorage(element)) {
            copyStorage(GSF_INFILE(element), parent, name);
        } else {
            copyStream(element, parent, name);
        }
    }

private:
    CompoundOutput& output;
    const std::function<void(uint64_t)>& onCopied;
    // Not zeroed: only the pages a copy touches cost anything, which for the
    // small streams of a small embedded presentation is a few.
    std::unique_ptr<uint8_t[]> buffer;

    // A call can succeed while the sink or the stdio stream beneath has already recorded an error,
    // so hasFailed is asked even then.
    void checkWritten(GsfOutput* written, bool succeeded) const {
        if (!succeeded || output.hasFailed(written)) {
            throw CopyFailure{output.failureCode(written)};
        }
    }

    // Creates the child with the element's modification time if it has one. The returned reference
    // owns the child, so it is released when a later step throws.
    GObjectRef<GsfOutput> newChild(GsfInput* element, GsfOutfile* parent, const char* name, bool storage) const {
        GDateTime* modified = gsf_input_get_modtime(element);
        GsfOutput* child = modified != nullptr
                               ? gsf_outfile_new_child_full(parent, name, storage, "modtime", modified, nullptr)
                               : gsf_outfile_new_child(parent, name, storage);
        if (child == nullptr) {
            throw CopyFailure{output.failureCode(nullptr)};
        }
        return GObjectRef<GsfOutput>(child);
    }

    void copyStream(GsfInput* stream, GsfOutfile* parent, const char* name) {
        GObjectRef<GsfOutput> copy = newChild(stream, parent, name, false);
        gsf_off_t remaining = gsf_input_size(stream);
        // gsf_input_seek returns TRUE on failure, the reverse of the write and close calls below.
        if (gsf_input_seek(stream, 0, G_SEEK_SET)) {
            throw CopyFailure{hresult::STG_E_READFAULT};
        }
        while (remaining > 0) {
            // A stream of 600000 bytes goes in pieces of 262144, 262144 and 75712. An empty one
            // skips the loop but is still created and closed.
            const size_t chunk = static_cast<size_t>(std::min<gsf_off_t>(remaining, COPY_CHUNK));
            // gsf_input_read delivers the whole chunk or null, so there is no short read to
            // handle.
            if (gsf_input_read(stream, chunk, buffer.get()) == nullptr) {
                throw CopyFailure{hresult::STG_E_READFAULT};
            }
            checkWritten(copy.get(), gsf_output_write(copy.get(), chunk, buffer.get()));
            remaining -= static_cast<gsf_off_t>(chunk);
            // Called after the piece is written, so the sizes reported for a stream add up to its
            // length. The function may be empty.
            if (onCopied) {
                onCopied(chunk);
            }
        }
        // Closed explicitly, because merely dropping the reference would give no result to check.
        checkWritten(copy.get(), gsf_output_close(copy.get()));
    }

    // For a storage with streams a and b the order is: open the storage, open and close a, open
    // and close b, close the storage.
    void copyStorage(GsfInfile* storage, GsfOutfile* parent, const char* name) {
        GObjectRef<GsfOutput> copy = newChild(GSF_INPUT(storage), parent, name, true);
        copyClassId(storage, GSF_OUTFILE(copy.get()));
        copyChildren(storage, GSF_OUTFILE(copy.get()));
        checkWritten(copy.get(), gsf_output_close(copy.get()));
    }

    // Storage nesting is bounded when the input is opened, so recursion is safe.
    void copyChildren(GsfInfile* storage, GsfOutfile* copy) {
        // Excluded names are not looked at here: they apply to the root's streams, so a nested
        // stream of that name is copied.
        const int count = gsf_infile_num_children(storage);
        for (int i = 0; i < count; ++i) {
            const char* name = gsf_infile_name_by_index(storage, i);
            GObjectRef<GsfInput> child(gsf_infile_child_by_index(storage, i));
            // An element that cannot be named or opened fails the copy instead of being left out
            // unnoticed.
            if (name == nullptr || !child) {
                throw CopyFailure{hresult::STG_E_DOCFILECORRUPT};
            }
            copyElement(child.get(), copy, name);
        }
    }

public:
    // Public because the root is never created through newChild: copyRemainingElements calls this
    // for it directly.
    void copyClassId(GsfInfile* storage, GsfOutfile* copy) const {
        guint8 classId[16] = {};
        if (!gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(storage), classId) ||
            !gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(copy), classId)) {
            throw CopyFailure{hresult::STG_E_DOCFILECORRUPT};
        }
    }
};


}  // namespace

void OLEStorage::copyRemainingElements(const std::function<void(uint64_t)>& onCopied) {
    checkReadStorage();
    checkWriteStorage();
    // The last stream the program wrote must be complete before the next child opens.
    if (uint32_t failure = pimpl->closeOpenChild(); failure != 0) {
        throw IOException(hresultDetail(failure, "writing stream"));
    }

    GsfInfile* root = pimpl->input->root();
    GsfOutfile* outputRoot = pimpl->output->root();
    ElementCopier copier(*pimpl->output, onCopied);

    const int count = gsf_infile_num_children(root);
    if (count < 0) {
        throwStorageFailure(hresult::STG_E_DOCFILECORRUPT, "enumerating storage");
    }
    for (int i = 0; i < count; ++i) {
        const char* rawName = gsf_infile_name_by_index(root, i);
        if (rawName == nullptr) {
            throwStorageFailure(hresult::STG_E_DOCFILECORRUPT, "enumerating storage");
        }
        const std::string name = rawName;
        const std::string context = "copying element [" + name + "]";
        // A fresh capture for each element, set up before the child is opened, ties a warning to
        // the element named in the message.
        GLibWarningCapture capture;
        GObjectRef<GsfInput> element(gsf_infile_child_by_index(root, i));
        if (!element || capture.warned()) {
            throwStorageFailure(hresult::STG_E_DOCFILECORRUPT, context);
        }
        // Only streams are skipped; a storage with an excluded name is copied. Skipping before the
        // duplicate test lets the program have written its own stream under such a name.
        if (!isStorage(element.get()) && isExcludedStreamName(rawName)) {
            continue;
        }
        // The output already holds a stream the program wrote under this name.
        const auto& created = pimpl->createdNames;
        if (std::any_of(created.begin(), created.end(),
                        [&name](const std::string& c) { return storage_detail::elementNamesEqual(c, name); })) {
            throwStorageFailure(hresult::STG_E_FILEALREADYEXISTS, context);
        }
        try {
            copier.copyElement(element.get(), outputRoot, rawName);
        } catch (const CopyFailure& failure) {
            throwStorageFailure(failure.code, context);
        }
        // A warning during the copy fails it even though no call reported an error.
        if (capture.warned()) {
            throwStorageFailure(hresult::STG_E_DOCFILECORRUPT, context);
        }
        // Recorded so that a later root element with an equal name is refused as well.
        pimpl->createdNames.push_back(name);
    }

    try {
        GLibWarningCapture capture;
        copier.copyClassId(root, outputRoot);
        if (capture.warned()) {
            // Thrown inside the try so that a warning and a failed copyClassId end in the same
            // handler.
            throw CopyFailure{hresult::STG_E_DOCFILECORRUPT};
        }
    } catch (const CopyFailure& failure) {
        throwStorageFailure(failure.code, std::string("copying element [") + ROOT_ENTRY_NAME + "]");
    }
}

}  // namespace trimora
