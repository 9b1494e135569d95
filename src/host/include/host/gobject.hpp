// Owning handles for what GLib hands out (GObjects, other reference-counted values, memory from
// g_malloc, GErrors), and signal handlers that are disconnected when their owner goes. Needs
// GLib and GObject only, so the program's first stage can use it too.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

namespace kiv::host {

namespace detail {
template <class T, auto Free>
struct FreeWith {
  void operator()(T* value) const { Free(value); }
};
}  // namespace detail

// Owns one reference (or one allocation) of `T`, released with `Free`:
// GOwned<GBytes, g_bytes_unref>, GOwned<WebKitUserScript, webkit_user_script_unref>, …
template <class T, auto Free>
using GOwned = std::unique_ptr<T, detail::FreeWith<T, Free>>;

// Owns one reference of a GObject of type `T`.
template <class T>
using GObjectPtr = GOwned<T, g_object_unref>;

// Takes over a reference the caller was given (a "transfer full" return value).
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Takes a reference of its own to an object someone else owns.
template <class T>
GObjectPtr<T> share(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Memory from g_malloc and the functions that return it (g_strdup, g_filename_to_uri, …).
using GCharPtr = GOwned<char, g_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;
using GPtrArrayPtr = GOwned<GPtrArray, g_ptr_array_unref>;
using GUriPtr = GOwned<GUri, g_uri_unref>;

// A GError a GLib call may set: `GErrorPtr error; call(…, error.out()); if (error) …`.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(GErrorPtr&& other) noexcept : error_(std::exchange(other.error_, nullptr)) {}
  GErrorPtr& operator=(GErrorPtr&& other) noexcept {
    if (this != &other) {
      reset();
      error_ = std::exchange(other.error_, nullptr);
    }
    return *this;
  }
  ~GErrorPtr() { reset(); }

  // Where the call writes its error; any error held before is freed.
  GError** out() {
    reset();
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* operator->() const { return error_; }
  const GError* get() const { return error_; }
  // The error's message, or `fallback` when there is none.
  const char* message(const char* fallback = "unknown error") const { return error_ ? error_->message : fallback; }
  void reset() {
    if (error_) g_error_free(std::exchange(error_, nullptr));
  }

 private:
  GError* error_ = nullptr;
};

// A handler connected to a signal of one object. Destroying it (or calling disconnect)
// disconnects the handler, unless the object has gone already; the handler is freed with
// the connection GLib keeps for it.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : id_(id) { g_weak_ref_init(&instance_, instance); }
  SignalConnection(SignalConnection&& other) noexcept : id_(std::exchange(other.id_, 0)) {
    g_weak_ref_init(&instance_, nullptr);
    move_target(other);
  }
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      id_ = std::exchange(other.id_, 0);
      move_target(other);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() {
    disconnect();
    g_weak_ref_clear(&instance_);
  }

  void disconnect() {
    if (id_ == 0) return;
    if (gpointer instance = g_weak_ref_get(&instance_)) {
      g_signal_handler_disconnect(instance, id_);
      g_object_unref(instance);
    }
    id_ = 0;
    g_weak_ref_set(&instance_, nullptr);
  }

 private:
  void move_target(SignalConnection& other) {
    gpointer target = g_weak_ref_get(&other.instance_);
    g_weak_ref_set(&instance_, target);
    if (target) g_object_unref(target);
    g_weak_ref_set(&other.instance_, nullptr);
  }

  GWeakRef instance_{};
  gulong id_ = 0;
};

namespace detail {
template <class Signature>
struct SignalThunk;
template <class R, class... Args>
struct SignalThunk<R(Args...)> {
  using Handler = std::function<R(Args...)>;
  static R call(Args... args, gpointer data) { return (*static_cast<Handler*>(data))(args...); }
  static void free(gpointer data, GClosure*) { delete static_cast<Handler*>(data); }
};
}  // namespace detail

// Connects `handler` to `signal` of `instance`. `Signature` is the signal's C signature without
// its trailing user data, for example gboolean(GtkWidget*, GdkEvent*) for "delete-event": the
// handler is checked against it when this compiles.
template <class Signature, class Handler>
[[nodiscard]] SignalConnection connect(gpointer instance, const char* signal, Handler&& handler) {
  using Thunk = detail::SignalThunk<Signature>;
  auto* boxed = new typename Thunk::Handler(std::forward<Handler>(handler));
  gulong id = g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(&Thunk::call), boxed, &Thunk::free,
                                    GConnectFlags{});
  return SignalConnection(instance, id);
}

// The same for a handler that lives as long as the object itself (objects the program made and
// owns whole, such as a download or a menu item).
template <class Signature, class Handler>
void connect_for_life(gpointer instance, const char* signal, Handler&& handler) {
  using Thunk = detail::SignalThunk<Signature>;
  auto* boxed = new typename Thunk::Handler(std::forward<Handler>(handler));
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(&Thunk::call), boxed, &Thunk::free,
                        GConnectFlags{});
}

}  // namespace kiv::host
