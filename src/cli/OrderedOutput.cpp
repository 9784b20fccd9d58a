/*
 * Prints the output of files worked on in parallel as if they had run one by one. The slot at head
 * writes straight to the streams once attached; other slots collect their lines until advance()
 * moves head to them. The public members take the mutex and the private ones rely on it being
 * held. Text passes through emit(), which removes the progress line first, and then put(), which
 * flushes and records the first failure.
 */
#include "cli/OrderedOutput.h"

#include <cerrno>
#include <ostream>

#include "cli/ProgressText.h"

namespace trimora::cli {

namespace {
// Carriage return, then erase to the end of the line.
const char* const ERASE_LINE = "\r\033[K";
}  // namespace

// slots is sized from the member because the parameter of the same name has already been moved
// from; this needs paths declared before slots.
OrderedOutput::OrderedOutput(std::ostream& out, std::ostream& err, std::vector<std::string> paths,
                             TerminalStatus status, std::function<void()> onWriteFailure)
    : out(out),
      err(err),
      paths(std::move(paths)),
      status(status),
      slots(this->paths.size()),
      onWriteFailure(std::move(onWriteFailure)) {}

void OrderedOutput::begin(size_t file, uint64_t size) {
    const std::lock_guard lock(mutex);
    Slot& slot = slots.at(file);
    slot.state = State::Running;
    slot.started = std::chrono::steady_clock::now();
    slot.size = size;
    if (file == head) {
        attachHead();
    }
}

void OrderedOutput::write(size_t file, Channel channel, const std::string& text) {
    const std::lock_guard lock(mutex);
    if (file == head && headAttached) {
        emit(channel, text);
    } else {
        // Also taken by a head that has not begun; attachHead() prints these lines later.
        slots.at(file).held.emplace_back(channel, text);
    }
}

void OrderedOutput::progress(size_t file, uint64_t done, uint64_t total) {
    const std::lock_guard lock(mutex);
    Slot& slot = slots.at(file);
    slot.done = done;
    slot.total = total;
    // Kept for files behind the head too, so attachHead() can draw their progress at once.
    slot.reported = true;
    if (file == head && headAttached) {
        drawProgress();
    }
}

void OrderedOutput::refresh() {
    const std::lock_guard lock(mutex);
    // After the last file head equals slots.size(), and drawProgress() would index past the end.
    if (head < slots.size() && headAttached) {
        drawProgress();
    }
}

void OrderedOutput::end(size_t file) {
    const std::lock_guard lock(mutex);
    slots.at(file).state = State::Done;
    if (file == head) {
        advance();
    }
}

void OrderedOutput::skip(size_t file) {
    const std::lock_guard lock(mutex);
    // A file that has begun or ended keeps its state, so its lines are not lost.
    if (slots.at(file).state != State::Waiting) {
        return;
    }
    slots[file].state = State::Skipped;
    if (file == head) {
        advance();
    }
}

void OrderedOutput::writeAside(Channel channel, const std::string& text) {
    const std::lock_guard lock(mutex);
    emit(channel, text);
}

std::optional<OrderedOutput::WriteFailure> OrderedOutput::writeFailure() const {
    const std::lock_guard lock(mutex);
    return failure;
}

void OrderedOutput::emit(Channel channel, const std::string& text) {
    clearProgress();
    put(channel, text);
}

void OrderedOutput::put(Channel channel, const std::string& text) {
    std::ostream& stream = channel == Channel::Out ? out : err;
    // Nothing here clears a stream's error state, so one failure silences that stream for the rest
    // of the run.
    if (!stream) {
        return;  // failed before; the failure is on record
    }
    errno = 0;
    // Flushed at once, so a reader of both streams sees the lines in order,
    // and a failed write is known while the run can still stop.
    stream << text << std::flush;
    if (stream || failure) {
        return;
    }
    // EIO stands in when the library left no error number.
    failure = WriteFailure{channel, errno != 0 ? errno : EIO};
    if (onWriteFailure) {
        // Runs with the mutex held, so the callback must not call back into this object: it would
        // deadlock.
        onWriteFailure();
    }
}

// The head's header and held lines go out; from now on it writes through.
void OrderedOutput::attachHead() {
    // advance() comes here again for a head that was attached while running; its header must not
    // be printed twice.
    if (headAttached) {
        return;
    }
    headAttached = true;
    if (status.fileHeaders) {
        std::string header = "[";
        header += std::to_string(head + 1);
        header += '/';
        header += std::to_string(slots.size());
        header += "] ";
        header += paths[head];
        header += '\n';
        emit(Channel::Err, header);
    }
    Slot& slot = slots[head];
    for (const auto& [channel, text] : slot.held) {
        emit(channel, text);
    }
    slot.held.clear();
    slot.held.shrink_to_fit();
    drawProgress();
}

// Moves head past finished files and prints what they held. If files 1 and 2 end while file 0
// runs, end(0) takes head from 0 to 3 and prints both on the way. A skipped file is passed without
// a header.
void OrderedOutput::advance() {
    clearProgress();
    while (head < slots.size() && (slots[head].state == State::Done || slots[head].state == State::Skipped)) {
        if (slots[head].state == State::Done) {
            attachHead();
            clearProgress();
        }
        ++head;
        headAttached = false;
    }
    // A head still waiting is attached by its own begin().
    if (head < slots.size() && slots[head].state == State::Running) {
        attachHead();
    }
}

void OrderedOutput::drawProgress() {
    const Slot& slot = slots[head];
    if (!status.progress || !slot.reported || slot.state != State::Running ||
        std::chrono::steady_clock::now() - slot.started < status.progressDelay) {
        return;
    }
    const std::string text = progressText(paths[head], slot.done, slot.total, slot.size, status.width);
    if (text == shownProgress) {
        return;
    }
    put(Channel::Out, {});
    // Uses put(), since emit() would first erase the line being replaced. The escape at the end
    // wipes what a longer earlier text leaves behind.
    put(Channel::Err, '\r' + text + "\033[K");
    shownProgress = text;
}

void OrderedOutput::clearProgress() {
    if (shownProgress.empty()) {
        return;
    }
    // emit() here would call this method again without end, as shownProgress is not yet cleared.
    put(Channel::Err, ERASE_LINE);
    shownProgress.clear();
}

}  // namespace trimora::cli
