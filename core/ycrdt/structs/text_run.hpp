#pragma once
// The UTF-16 text of one item in 16 bytes, where a std::u16string takes 32:
// up to six units inside, longer text on the heap or in a slab. Items are
// most of a document's memory, and this keeps an item at two cache lines.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vellumtide::ycrdt {

// Room for the texts of one large update, cut from chunks of up to 64 KiB:
// one allocation serves hundreds of texts, where each took its own (and
// freed it again with the document). A chunk counts the runs in it and goes
// back with the last of them. The runs of a chunk belong to one document,
// whose lock orders their changes, so the counts are plain.
class TextSlab {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  // Longer texts take their own allocation.
  static constexpr std::size_t kMaxUnits = 1024;

  TextSlab() = default;
  TextSlab(const TextSlab&) = delete;
  TextSlab& operator=(const TextSlab&) = delete;
  ~TextSlab() { drop_open(); }

 private:
  friend class TextRun;
  struct alignas(16) Chunk {
    std::uint32_t runs = 1;  // and the slab's own hold while it fills the chunk
  };

  // `n` units counted as a run of the open chunk, or of a new one sized for
  // at most `more` units to come; null past kMaxUnits.
  char16_t* take(std::size_t n, std::size_t more, std::uint32_t& offset) {
    if (n > kMaxUnits)
      return nullptr;
    const std::size_t bytes = n * sizeof(char16_t);
    if (open_ == nullptr || size_ - used_ < bytes) {
      const std::size_t size = std::clamp(sizeof(Chunk) + std::max(n, more) * sizeof(char16_t), sizeof(Chunk) + bytes,
                                          kChunkBytes);
      void* room = ::operator new(size);
      drop_open();
      open_ = new (room) Chunk;
      size_ = size;
      used_ = sizeof(Chunk);
    }
    offset = static_cast<std::uint32_t>(used_);
    used_ += bytes;
    ++open_->runs;
    return reinterpret_cast<char16_t*>(reinterpret_cast<char*>(open_) + offset);
  }
  // Takes back the end of the run just taken, `n` units cut to `kept`.
  void shrink_last(std::uint32_t offset, std::size_t n, std::size_t kept) {
    if (open_ != nullptr && offset + n * sizeof(char16_t) == used_)
      used_ -= (n - kept) * sizeof(char16_t);
  }
  static void release(char16_t* text, std::uint32_t offset) {
    release_chunk(std::launder(reinterpret_cast<Chunk*>(reinterpret_cast<char*>(text) - offset)));
  }
  static void release_chunk(Chunk* chunk) {
    if (--chunk->runs == 0)
      ::operator delete(chunk);
  }
  void drop_open() {
    if (open_ != nullptr)
      release_chunk(std::exchange(open_, nullptr));
  }

  Chunk* open_ = nullptr;
  std::size_t size_ = 0;  // bytes of the open chunk
  std::size_t used_ = 0;  // of them in use, its count included
};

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

  // The same from `slab` where it suits: `more` is an upper bound of the
  // units still to come from the same source, which sizes a new chunk.
  char16_t* allocate(std::size_t n, TextSlab& slab, std::size_t more) {
    if (n <= kInline)
      return allocate(n);
    std::uint32_t offset = 0;
    char16_t* text = slab.take(n, more, offset);
    if (text == nullptr)
      return allocate(n);
    release();
    buf_.heap.text = text;
    buf_.heap.capacity = kInSlab | offset;
    size_ = kHeap | static_cast<std::uint32_t>(n);
    return text;
  }

  std::size_t size() const { return size_ & kSizeMask; }
  bool empty() const { return size() == 0; }
  // A run in a slab has no room past its end: it moves to the heap to grow.
  std::size_t capacity() const {
    if (!on_heap())
      return kInline;
    return in_slab() ? size() : buf_.heap.capacity;
  }
  const char16_t* data() const { return on_heap() ? buf_.heap.text : buf_.units; }
  char16_t* data() { return on_heap() ? buf_.heap.text : buf_.units; }
  std::u16string_view view() const { return {data(), size()}; }
  operator std::u16string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  char16_t operator[](std::size_t i) const { return data()[i]; }
  char16_t& operator[](std::size_t i) { return data()[i]; }

  // Keeps the first `n` units. The room of the whole goes back when more
  // than a quarter of it would idle: a split's left part keeps its text, not
  // the room of what it was. A run in a slab stays where it is: its room goes
  // back with its chunk.
  void truncate(std::size_t n) {
    if (!on_heap() || in_slab() || (n > kInline && capacity() - n <= n / 4 + 8)) {
      size_ = (size_ & kHeap) | static_cast<std::uint32_t>(n);
      return;
    }
    char16_t* old = buf_.heap.text;
    size_ = 0;
    std::memcpy(allocate(n), old, bytes(n));
    ::operator delete(old);
  }

  // The same for a run just cut from `slab`, which takes back the rest.
  void truncate(std::size_t n, TextSlab& slab) {
    if (in_slab())
      slab.shrink_last(buf_.heap.capacity & ~kInSlab, size(), n);
    truncate(n);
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
  // In the capacity of a run on the heap: the text is in a slab, this many
  // bytes past the start of its chunk (heap capacities stay below).
  static constexpr std::uint32_t kInSlab = 0x80000000u;
  static std::size_t bytes(std::size_t units) { return units * sizeof(char16_t); }

  bool on_heap() const { return (size_ & kHeap) != 0; }
  bool in_slab() const { return on_heap() && (buf_.heap.capacity & kInSlab) != 0; }
  void set_heap(char16_t* text, std::size_t capacity) {
    buf_.heap.text = text;
    buf_.heap.capacity = static_cast<std::uint32_t>(capacity);
    size_ |= kHeap;
  }
  void release() {
    if (in_slab())
      TextSlab::release(buf_.heap.text, buf_.heap.capacity & ~kInSlab);
    else if (on_heap())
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
