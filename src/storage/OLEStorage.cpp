/*
 * Manages the life of the input and output root storages and finds streams in the input's root.
 * Opening an input replaces the former one, while creating an output first commits the one before
 * it. A commit closes the child stream still open, then the output itself, and reports a failure
 * of either.
 */
#include "storage/OLEStorage.h"

#include <gsf/gsf-infile-msole.h>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "storage/ElementNames.h"
#include "storage/StorageImpl.h"

namespace trimora {

using storage_detail::GObjectRef;
using storage_detail::GLibWarningCapture;

const char* const excludedStreamNames[7] = {
    "Current User", "PowerPoint Document", "Workbook", "Data", "1Table", "0Table", "WordDocument",
};

OLEStorage::OLEStorage() : pimpl(std::make_unique<Impl>()) {}

OLEStorage::~OLEStorage() {
    try {
        commit();
    } catch (...) {
        // Writers commit explicitly to learn of failures; here it is too late.
    }
}

void OLEStorage::open(const std::string& path) {
    // The old input goes first: if opening the new one throws, the storage is left with no input
    // rather than the former one.
    pimpl->input.reset();
    pimpl->input = std::make_unique<storage_detail::CompoundInput>(path);
}

void OLEStorage::open(FileDescriptor fd, const std::string& name) {
    pimpl->input.reset();
    pimpl->input = std::make_unique<storage_detail::CompoundInput>(std::move(fd), name);
}

void OLEStorage::open(std::shared_ptr<RandomAccessSource> bytes, const std::string& name) {
    pimpl->input.reset();
    pimpl->input = std::make_unique<storage_detail::CompoundInput>(std::move(bytes), name);
}

int32_t OLEStorage::create(const std::string& path) {
    // A failure to commit the previous output throws from here, before the new file is created or
    // the name list is cleared.
    if (pimpl->output) {
        commit();
    }
    pimpl->createdNames.clear();
    pimpl->output = std::make_unique<storage_detail::CompoundOutput>(path);
    return 0;
}

bool OLEStorage::hasReadStorage() const { return pimpl->input != nullptr; }

// A committed output object stays in place but no longer counts as writable, which turns a
// repeated commit into a no-op.
bool OLEStorage::hasWriteStorage() const { return pimpl->output != nullptr && !pimpl->output->isCommitted(); }

void OLEStorage::checkReadStorage() const {
    if (!hasReadStorage()) {
        throw Exception(stringDetail("Invalid read stream handle"));
    }
}

void OLEStorage::checkWriteStorage() const {
    if (!hasWriteStorage()) {
        throw Exception(stringDetail("Invalid write stream handle"));
    }
}

void OLEStorage::commit() {
    if (!hasWriteStorage()) {
        return;
    }
    // The child's failure is held back so that the output is still committed. If that commit
    // throws too, its exception is the one the caller sees.
    const uint32_t childFailure = pimpl->closeOpenChild();
    pimpl->output->commit();
    if (childFailure != 0) {
        throw Exception(hresultDetail(childFailure, "committing storage [" + pimpl->output->path() + "]"));
    }
}

bool OLEStorage::hasRootStream(const std::string& name) const {
    checkReadStorage();
    return storage_detail::openRootStream(pimpl->input->root(), name) != nullptr;
}

uint32_t OLEStorage::Impl::closeOpenChild() {
    if (!openChild) {
        return 0;
    }
    // Emptying openChild before closing means that a child whose close fails is not closed again
    // by a later call.
    GObjectRef<GsfOutput> child = std::move(openChild);
    GLibWarningCapture capture;
    bool failed = !gsf_output_is_closed(child.get()) && !gsf_output_close(child.get());
    failed = failed || output->hasFailed(child.get()) || capture.warned();
    return failed ? output->failureCode(child.get()) : 0;
}

namespace storage_detail {

GObjectRef<GsfInput> openRootStream(GsfInfile* root, const std::string& name) {
    GLibWarningCapture capture;
    const int count = gsf_infile_num_children(root);
    for (int i = 0; i < count; ++i) {
        const char* childName = gsf_infile_name_by_index(root, i);
        if (childName == nullptr || !elementNamesEqual(childName, name)) {
            continue;
        }
        // Names are unique within a storage: this is the only candidate.
        GObjectRef<GsfInput> child(gsf_infile_child_by_index(root, i));
        // The capture covers the whole scan, so a warning logged while listing the names also
        // makes a matching stream count as unavailable.
        if (!child || storage_detail::isStorage(child.get()) || capture.warned()) {
            return nullptr;
        }
        return child;
    }
    return nullptr;
}

}  // namespace storage_detail

}  // namespace trimora
