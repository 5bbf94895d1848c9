#pragma once
// What the Windows platform files share: an owned kernel handle, the system's error texts, the
// environment in UTF-16 and a file test.
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

namespace vesk {

// Owns a kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The system's text for an error code, or "системная ошибка N".
std::string systemErrorText(DWORD code);
// An environment variable as it is, without conversion; empty when unset.
std::wstring envWide(const wchar_t* name);
// A file (not a folder) is there.
bool isFile(const std::filesystem::path& path);

}  // namespace vesk
