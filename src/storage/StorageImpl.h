#pragma once

// Private to storage/: the insides of OLEStorage and OLEStream.

#include <gsf/gsf-infile.h>
#include <gsf/gsf-output.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/CompoundIO.h"
#include "storage/GLibSupport.h"
#include "storage/OLEStorage.h"

namespace trimora {

struct OLEStorage::Impl {
    std::unique_ptr<storage_detail::CompoundInput> input;
    std::unique_ptr<storage_detail::CompoundOutput> output;

    // libgsf lets one child of the output grow at a time, and closing the root
    // while a child is open truncates that child: the stream created last
    // stays open here until the next one is created or the file is committed.
    storage_detail::GObjectRef<GsfOutput> openChild;
    // Names of the root streams created so far, to refuse duplicates.
    std::vector<std::string> createdNames;

    // Closes the open child; returns 0 or the failure's code.
    uint32_t closeOpenChild();
};

namespace storage_detail {

// The root stream (not storage) whose name matches as the format compares
// names, opened for reading; none when there is none or libgsf cannot open it.
GObjectRef<GsfInput> openRootStream(GsfInfile* root, const std::string& name);

}  // namespace storage_detail

struct OLEStream::Impl {
    storage_detail::GObjectRef<GsfInput> readStream;
    // Where readStream came from, to open the stream again for openRange.
    storage_detail::GObjectRef<GsfInfile> readRoot;
    std::string readName;
    uint64_t size = 0;
    // Emulates the position of a structured-storage stream: it may lie
    // beyond the end, where a read delivers nothing.
    uint64_t position = 0;

    storage_detail::GObjectRef<GsfOutput> writeStream;
    OLEStorage::Impl* writeOwner = nullptr;
};

}  // namespace trimora
