/*
 * call_once makes concurrent callers wait until the first one's gsf_init has returned.
 */
#include "cli/StorageTypes.h"

#include <gsf/gsf-utils.h>

#include <mutex>

namespace trimora::cli {

void registerStorageTypes() {
    static std::once_flag registered;
    std::call_once(registered, [] { gsf_init(); });
}

}  // namespace trimora::cli
