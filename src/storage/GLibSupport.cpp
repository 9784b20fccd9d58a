#include "storage/GLibSupport.h"

#include <gsf/gsf-utils.h>

#include <mutex>

namespace trimora::storage_detail {

namespace {

// The capture active on this thread, if any. GLib's log handler is process
// wide, so the handler routes each message to the thread that logged it.
thread_local GLibWarningCapture* activeCapture = nullptr;

void routeLogMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    const bool serious = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0;
    if (serious && activeCapture != nullptr) {
        activeCapture->record(message);
        return;
    }
    g_log_default_handler(domain, level, message, nullptr);
}

// Also registers libgsf's object types: it registers each lazily on first use
// and without a lock, so two threads opening their first files at once could
// both register one and crash.
void installHandlerOnce() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        g_log_set_default_handler(routeLogMessage, nullptr);
        gsf_init();
    });
}

}  // namespace

GLibWarningCapture::GLibWarningCapture() : outer(activeCapture) {
    installHandlerOnce();
    activeCapture = this;
}

GLibWarningCapture::~GLibWarningCapture() {
    activeCapture = outer;
    if (outer != nullptr && count > 0) {
        outer->record(first.c_str());
    }
}

void GLibWarningCapture::record(const char* message) {
    if (count++ == 0) {
        first = message != nullptr ? message : "";
    }
}

}  // namespace trimora::storage_detail
