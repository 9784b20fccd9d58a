#pragma once

namespace trimora {

// Which of descriptors 0-2 were closed when the program started.
struct ClosedStandardDescriptors {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Opens /dev/null on each of descriptors 0-2 that is closed (for reading on
// 0, for writing on 1 and 2), so that no file the program opens later can
// take one of those numbers and receive what is meant for the terminal.
// Called first thing in main. False when /dev/null could not be opened:
// the program must then end at once, writing nothing.
bool openStandardDescriptors(ClosedStandardDescriptors& closed) noexcept;

}  // namespace trimora
