/*
 * Turns the state of the runner's state folder into a refusal message or nothing; the replace step
 * asks before backing up a deck with several names, and again when a replacement fails for want of
 * that folder.
 */
#include "command/JournalPlace.h"

#include "errors/Translation.h"
#include "files/StateFolder.h"

namespace trimora {

std::optional<std::string> whyNoJournalPlace() {
    // True allows the folder to be made, so this query can change the disk; settling an
    // interrupted repair passes false, since a missing folder holds no journal.
    const StateFolder state = openStateFolder(true);
    using Problem = StateFolder::Problem;
    std::string why;
    switch (state.problem) {
        case Problem::None:
            return std::nullopt;
        case Problem::NoHome:
            why = _("you have no home folder");
            break;
        case Problem::Unsafe:
            why = _("it, or a folder above it, is a link or may be changed by another user");
            break;
        case Problem::InMemory:
            why = _("it is kept in memory and would not survive a restart");
            break;
        case Problem::Unusable:
            why = printed(_("it cannot be made or written (error code %s)"), {std::to_string(state.error)});
            break;
    }
    // An empty path would leave a gap in the sentence, so general words stand in for it.
    const std::string where = state.path.empty() ? std::string(_("your state folder")) : state.path;
    // TRANSLATORS: %1$s is a folder, %2$s why it cannot be used ("you have no home folder").
    return printed(_("Your file can only be repaired by writing into it, and the journal that makes this safe must "
                     "be kept in %1$s, but %2$s. Your file has not been modified."),
                   {where, why});
}

}  // namespace trimora
