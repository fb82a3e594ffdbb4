#pragma once

#include <utility>

#include <glib-object.h>

namespace vdev {

// One counted reference to a GObject, given back when the holder goes.
template <typename T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns.
    static GRef adopt(T* object) {
        GRef ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own.
    static GRef share(T* object) { return adopt(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    GRef(const GRef& other) : object_(other.object_) {
        if (object_ != nullptr) {
            g_object_ref(object_);
        }
    }
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GRef() {
        if (object_ != nullptr) {
            g_object_unref(object_);
        }
    }
    T* get() const { return object_; }

private:
    T* object_ = nullptr;
};

}  // namespace vdev
