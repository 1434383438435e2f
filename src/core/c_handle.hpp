// An owned handle of a C library, released by the library's own call when
// it goes: the one owner per handle type, as UniqueFd is for descriptors.
#pragma once

#include <memory>

namespace quillfen::core {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const noexcept {
    (void)Release(handle);
  }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, ReleaseWith<Release>>;

// Lends a handle's address to a C call that stores a new one there; the
// handle takes what the call stored when the full expression ends.
template <class Handle>
class OutPtr {
 public:
  explicit OutPtr(Handle& handle) noexcept : handle_(handle) {}
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  ~OutPtr() {
    if (raw_) handle_.reset(raw_);
  }
  operator typename Handle::pointer*() noexcept { return &raw_; }

 private:
  Handle& handle_;
  typename Handle::pointer raw_ = nullptr;
};

template <class Handle>
OutPtr<Handle> out_ptr(Handle& handle) noexcept {
  return OutPtr<Handle>(handle);
}

}  // namespace quillfen::core
