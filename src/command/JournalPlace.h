#pragma once

#include <optional>
#include <string>

namespace trimora {

// Why a deck that must be overwritten in place cannot be: the message that
// says where its journal would have to go and what is wrong there; nothing
// when the runner's state folder can take it (made if missing).
std::optional<std::string> whyNoJournalPlace();

}  // namespace trimora
