#pragma once
// The byte string of the whole service: command and response APDUs, file contents, digests,
// signatures and PIN material; and the text that carries such bytes (Base64, JSON replies).
//
// Both allocate through `ZeroingAllocator`, which zeroes every block before it gives it back:
// when the buffer is destroyed and when it grows (the old block is released after the copy), so
// no card answer, file or PIN outlives its buffer in freed heap memory. Bytes still in use, and
// text short enough to sit inside a string object itself, are their owner's to wipe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/wipe.h"

namespace oskel {

template <class T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(std::span(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using Bytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Text that holds card data or a secret: a reply body, Base64 of a file.
using WipedString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

inline void wipe(WipedString& text) {
  wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace oskel
