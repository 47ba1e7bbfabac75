#pragma once
// The UTF-16 text of one item in 16 bytes, where a std::u16string takes 32:
// up to six units inside, longer text on the heap. Items are most of a
// document's memory, and this keeps an item at two cache lines.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vellumtide::ycrdt {

class TextRun {
 public:
  static constexpr std::size_t kInline = 6;
  static constexpr std::size_t kMaxSize = 0x7fffffff;

  TextRun() noexcept = default;
  // Throws std::length_error past kMaxSize units.
  explicit TextRun(std::u16string_view text) { std::memcpy(allocate(text.size()), text.data(), bytes(text.size())); }
  TextRun(const TextRun& other) : TextRun(other.view()) {}
  TextRun(TextRun&& other) noexcept : buf_(other.buf_), size_(std::exchange(other.size_, 0)) {}
  TextRun& operator=(const TextRun& other) {
    if (this != &other)
      *this = TextRun(other);
    return *this;
  }
  TextRun& operator=(TextRun&& other) noexcept {
    if (this != &other) {
      release();
      buf_ = other.buf_;
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~TextRun() { release(); }

  // `n` units to be written through data(), for a reader that then keeps
  // what it wrote with truncate().
  char16_t* allocate(std::size_t n) {
    if (n > kMaxSize)
      throw std::length_error("text run too long");
    release();
    size_ = static_cast<std::uint32_t>(n);
    if (n <= kInline)
      return buf_.units;
    auto* text = static_cast<char16_t*>(::operator new(bytes(n)));
    set_heap(text, n);
    return text;
  }

  std::size_t size() const { return size_ & kSizeMask; }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return on_heap() ? buf_.heap.capacity : kInline; }
  const char16_t* data() const { return on_heap() ? buf_.heap.text : buf_.units; }
  char16_t* data() { return on_heap() ? buf_.heap.text : buf_.units; }
  std::u16string_view view() const { return {data(), size()}; }
  operator std::u16string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  char16_t operator[](std::size_t i) const { return data()[i]; }
  char16_t& operator[](std::size_t i) { return data()[i]; }

  // Keeps the first `n` units. The room of the whole goes back when more
  // than a quarter of it would idle: a split's left part keeps its text, not
  // the room of what it was.
  void truncate(std::size_t n) {
    if (!on_heap() || (n > kInline && capacity() - n <= n / 4 + 8)) {
      size_ = (size_ & kHeap) | static_cast<std::uint32_t>(n);
      return;
    }
    char16_t* old = buf_.heap.text;
    size_ = 0;
    std::memcpy(allocate(n), old, bytes(n));
    ::operator delete(old);
  }

  // Appends; false, and nothing changed, past kMaxSize units. Runs grow a
  // keystroke at a time and stay for the document's life: a quarter more
  // each time, where doubling would leave a third of their room unused.
  bool append(std::u16string_view more) {
    const std::size_t n = size();
    if (more.size() > kMaxSize - n)
      return false;
    if (capacity() - n < more.size()) {
      const std::size_t want = std::min(n + more.size() + n / 4, kMaxSize);
      auto* text = static_cast<char16_t*>(::operator new(bytes(want)));
      std::memcpy(text, data(), bytes(n));
      release();
      set_heap(text, want);
    }
    std::memcpy(data() + n, more.data(), bytes(more.size()));
    size_ = (size_ & kHeap) | static_cast<std::uint32_t>(n + more.size());
    return true;
  }

 private:
  static constexpr std::uint32_t kHeap = 0x80000000u;
  static constexpr std::uint32_t kSizeMask = 0x7fffffffu;
  static std::size_t bytes(std::size_t units) { return units * sizeof(char16_t); }

  bool on_heap() const { return (size_ & kHeap) != 0; }
  void set_heap(char16_t* text, std::size_t capacity) {
    buf_.heap.text = text;
    buf_.heap.capacity = static_cast<std::uint32_t>(capacity);
    size_ |= kHeap;
  }
  void release() {
    if (on_heap())
      ::operator delete(buf_.heap.text);
    size_ = 0;
  }

  // Packed so the heap pointer and its capacity fill the twelve bytes the
  // inline units take, leaving four for the size.
  union Storage {
    struct __attribute__((packed)) {
      char16_t* text;
      std::uint32_t capacity;
    } heap;
    char16_t units[kInline];
  };
  Storage buf_{};
  std::uint32_t size_ = 0;  // the top bit: the text is on the heap
};

static_assert(sizeof(TextRun) == 16);

}  // namespace vellumtide::ycrdt
