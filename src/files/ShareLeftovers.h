#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace trimora {

// Files a run makes beside a deck where locks do not reach every client of
// the file system (shares through FUSE), named so that a later run can tell
// a killed run's leftover from a live run's file without a lock:
// "." + ownerName + ".trimora~" + host + "~" + process id + "~" + random part,
// with ownerName shortened so that the whole fits in 255 bytes.
std::string shareHiddenName(const std::string& ownerName);

struct ShareNameParts {
    std::string host;
    long pid = 0;
};
std::optional<ShareNameParts> parseShareHiddenName(const std::string& entry, const std::string& ownerName);

// This machine's name as it goes into those names.
std::string thisHostName();

// Whether entry, last modified at fileTime, is a leftover of ownerName that
// a sweep may remove: one of the names above, or a hidden name of a new file
// (NewFile) of a run that could not lock it; in either case older than a
// day by the server's clock (serverNow: the time the server gave a file we
// have just written), and for the names above made by another host, or by
// a process of this host that is gone.
bool isShareLeftover(const std::string& entry, const std::string& ownerName, std::time_t fileTime,
                     std::time_t serverNow, const std::string& host, const std::function<bool(long pid)>& isAlive);

// Removes the leftovers of ownerName from folder, by that rule; every file
// that cannot be removed stays, and nothing else is touched.
void sweepShareLeftovers(const std::string& folder, const std::string& ownerName, std::time_t serverNow) noexcept;

}  // namespace trimora
