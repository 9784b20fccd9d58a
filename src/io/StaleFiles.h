#pragma once

#include <functional>
#include <string>
#include <vector>

namespace trimora {

// The names in the open folder that keep accepts, in the order listed; none
// when the folder cannot be listed.
std::vector<std::string> namesInFolder(int folder, const std::function<bool(const std::string& name)>& keep);

// Removes from the open folder the files a killed run of this program left:
// regular files owned by us whose name `isOurs` accepts and that nobody holds
// a lock on (see markInUse), locked by us while the name goes, so a live
// run's file is never touched. A folder that cannot be listed is left alone.
void sweepStaleFiles(int folder, const std::function<bool(const std::string& name)>& isOurs) noexcept;

// Whether the name is still the entry of the open file in the folder: a new
// file checks this once it holds its in-use mark, since a sweep may have
// removed the name between its creation and its lock.
bool stillNames(int folder, const std::string& name, int fd);

}  // namespace trimora
