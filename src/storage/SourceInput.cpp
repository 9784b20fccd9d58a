/*
 * Defines a GObject class derived from GsfInput that passes libgsf's reads on to a
 * RandomAccessSource. The type is registered on first use, classInit fills in its method table,
 * and newInput creates an instance and attaches its C++ state. That state sits behind a pointer
 * because GObject allocates instances without running C++ constructors or destructors; finalize
 * deletes it.
 */
#include "storage/SourceInput.h"

#include <gsf/gsf-input-impl.h>

#include <vector>

namespace trimora::storage_detail {

namespace {

struct SourceState {
    std::shared_ptr<RandomAccessSource> source;
    // For the reads that bring no buffer: libgsf keeps the data until the
    // next read of this input.
    std::vector<guint8> buffer;
};

struct TrimoraSourceInput {
    // Has to be the first member: GObject treats a pointer to the instance as a pointer to its
    // parent type.
    GsfInput parent;
    SourceState* state;
};

struct TrimoraSourceInputClass {
    GsfInputClass parent_class;
};

GType trimoraSourceInputType();

SourceState& stateOf(GsfInput* input) {
    return *G_TYPE_CHECK_INSTANCE_CAST(input, trimoraSourceInputType(), TrimoraSourceInput)->state;
}

GsfInput* newInput(std::shared_ptr<RandomAccessSource> source, const char* name) {
    auto* input = static_cast<TrimoraSourceInput*>(g_object_new(trimoraSourceInputType(), nullptr));
    // Taken now because the next statement moves source away.
    const uint64_t size = source->size();
    input->state = new SourceState{std::move(source), {}};
    gsf_input_set_size(&input->parent, static_cast<gsf_off_t>(size));
    gsf_input_set_name(&input->parent, name);
    return &input->parent;
}

// The duplicate gets a SourceState with its own buffer, so its reads cannot overwrite data the
// original has handed out.
GsfInput* duplicate(GsfInput* input, GError** /*error*/) { return newInput(stateOf(input).source, gsf_input_name(input)); }

// libgsf has checked that the whole count lies within the size.
const guint8* read(GsfInput* input, size_t count, guint8* buffer) {
    SourceState& state = stateOf(input);
    try {
        if (buffer == nullptr) {
            state.buffer.resize(count);
            buffer = state.buffer.data();
        }
        const size_t got = state.source->readAt(static_cast<uint64_t>(input->cur_offset), buffer, count);
        // A short read counts as a failure, as the caller would take all count bytes to be filled.
        return got == count ? buffer : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Every read names its offset: a seek has nothing to do.
gboolean seek(GsfInput* /*input*/, gsf_off_t /*offset*/, GSeekType /*whence*/) { return FALSE; }

void finalize(GObject* object) {
    auto* input = reinterpret_cast<TrimoraSourceInput*>(object);
    delete input->state;
    input->state = nullptr;
    // The parent's finalize comes last, since it releases the base part of the object.
    G_OBJECT_CLASS(g_type_class_peek(GSF_INPUT_TYPE))->finalize(object);
}

void classInit(gpointer klass, gpointer /*data*/) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    GsfInputClass* inputClass = static_cast<GsfInputClass*>(klass);
    inputClass->Dup = duplicate;
    inputClass->Read = read;
    inputClass->Seek = seek;
}

GType trimoraSourceInputType() {
    // A function-local static is initialised once even when threads race, so the type name is
    // registered a single time.
    static const GType type = g_type_register_static_simple(
        GSF_INPUT_TYPE, "TrimoraSourceInput", sizeof(TrimoraSourceInputClass), classInit, sizeof(TrimoraSourceInput),
        nullptr, static_cast<GTypeFlags>(0));
    return type;
}

}  // namespace

GsfInput* newSourceInput(std::shared_ptr<RandomAccessSource> source, const std::string& name) {
    return newInput(std::move(source), name.c_str());
}

}  // namespace trimora::storage_detail
