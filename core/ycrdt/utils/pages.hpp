#pragma once
// An allocator that takes large arrays straight from the system and gives
// them straight back, for the struct arrays of a document's store.
//
// Through malloc, freeing a large block raises glibc's threshold for mapping
// memory from the system to that block's size: the next document's arrays
// then come from the heap, where their pages stay when that document goes,
// and loading one large document after another grows the process. Arrays
// from here never move that threshold. (The many small objects of a
// document come from the heap in chunks below the threshold; see Arena.)

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace vellumtide::ycrdt {

template <class T>
struct PagesAllocator {
  using value_type = T;
  // Arrays of at least this many bytes come from the system.
  static constexpr std::size_t min_bytes = std::size_t{64} * 1024;

  PagesAllocator() noexcept = default;
  template <class U>
  PagesAllocator(const PagesAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T))
      throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < min_bytes)
      return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < min_bytes)
      ::operator delete(p);
    else
      ::munmap(p, bytes);
  }

  template <class U>
  bool operator==(const PagesAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vellumtide::ycrdt
