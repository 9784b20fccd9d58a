#include "command/JournalPlace.h"

#include "files/StateFolder.h"

namespace trimora {

std::optional<std::string> whyNoJournalPlace() {
    const StateFolder state = openStateFolder(true);
    using Problem = StateFolder::Problem;
    std::string why;
    switch (state.problem) {
        case Problem::None:
            return std::nullopt;
        case Problem::NoHome:
            why = "you have no home folder";
            break;
        case Problem::Unsafe:
            why = "it, or a folder above it, is a link or may be changed by another user";
            break;
        case Problem::InMemory:
            why = "it is kept in memory and would not survive a restart";
            break;
        case Problem::Unusable:
            why = "it cannot be made or written (error code " + std::to_string(state.error) + ")";
            break;
    }
    const std::string where = state.path.empty() ? std::string("your state folder") : state.path;
    return "Your file can only be repaired by writing into it, and the journal that makes this safe must be kept in " +
           where + ", but " + why + ". Your file has not been modified.";
}

}  // namespace trimora
