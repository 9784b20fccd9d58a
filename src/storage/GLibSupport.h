#pragma once

// Private to storage/: GLib and libgsf plumbing shared by the storage classes.

#include <glib-object.h>

#include <memory>
#include <string>

namespace trimora::storage_detail {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

// One reference to a GObject, released once.
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

// Collects GLib warnings and criticals logged on this thread while it lives.
// libgsf reports much of the damage it finds only as a log message and then
// carries on without the broken entry; a repair must not copy such a file.
class GLibWarningCapture {
public:
    GLibWarningCapture();
    ~GLibWarningCapture();
    GLibWarningCapture(const GLibWarningCapture&) = delete;
    GLibWarningCapture& operator=(const GLibWarningCapture&) = delete;

    bool warned() const { return count > 0; }
    const std::string& firstMessage() const { return first; }

    void record(const char* message);

private:
    GLibWarningCapture* outer;
    int count = 0;
    std::string first;
};

}  // namespace trimora::storage_detail
