#pragma once
// GLib helpers of the GTK shell (included by tray/shell/gtk_*.cpp only).

#include <glib.h>

#include <functional>
#include <utility>

#include "tray/shell/main_thread.hpp"

namespace vellumtide::tray::shell::gtk {

inline void on_main(std::function<void()> fn) { run_on_main(std::move(fn)); }

// A GObject reference, released on destruction (on the thread that drops
// it: GTK objects are only held by the main thread).
template <class T>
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
  static GRef share(T* object) {
    if (object != nullptr)
      g_object_ref(object);
    return adopt(object);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  void reset() {
    if (object_ != nullptr)
      g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace vellumtide::tray::shell::gtk
