#pragma once

// Private to storage/: libgsf input over a RandomAccessSource.

#include <gsf/gsf-input.h>

#include <memory>
#include <string>

#include "io/RandomAccessSource.h"

namespace trimora::storage_detail {

// A new libgsf input that reads source at each read's own offset. Its
// duplicates (libgsf makes one per open element) share the source, never a
// position; the last of them to go releases it. A failed read, whatever the
// source threw, is a failed libgsf read: exceptions never cross libgsf.
GsfInput* newSourceInput(std::shared_ptr<RandomAccessSource> source, const std::string& name);

}  // namespace trimora::storage_detail
