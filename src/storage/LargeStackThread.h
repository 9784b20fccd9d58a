#pragma once

// Private to storage/.

#include <cstddef>
#include <functional>

namespace trimora::storage_detail {

// Runs work on a new thread with a stack of stackBytes and waits for it;
// an exception thrown by work is rethrown here. libgsf parses a directory by
// recursion as deep as the longest sibling chain, which a default stack does
// not survive on large files.
void runWithLargeStack(const std::function<void()>& work, size_t stackBytes = size_t{64} << 20);

}  // namespace trimora::storage_detail
