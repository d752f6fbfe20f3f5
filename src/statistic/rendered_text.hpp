// Text a reader makes from a tracker record's fixed fields, kept with the
// record so that a listing repeated every fraction of a second does not
// format the same addresses, names and times again. It is made on the first
// listing that shows the record, so a connection nobody lists pays only
// for an empty slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa::statistic {

// Two texts in one allocation: what comes before the record's counters and
// what comes after them.
class RenderedText {
 public:
  // Null when the allocation failed or a text is longer than 4 GiB.
  static RenderedText* create(std::string_view head, std::string_view tail) noexcept;
  static void destroy(RenderedText* text) noexcept;

  std::string_view head() const { return {chars(), head_size_}; }
  std::string_view tail() const { return {chars() + head_size_, tail_size_}; }

 private:
  RenderedText(std::uint32_t head, std::uint32_t tail) : head_size_(head), tail_size_(tail) {}
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  char* chars() { return reinterpret_cast<char*>(this + 1); }

  // Narrow: one is kept for every connection listed.
  std::uint32_t head_size_;
  std::uint32_t tail_size_;
};

// Holds at most one text for the record's lifetime. Listings on several
// threads may make one at once: the first kept wins and the others are
// freed, so every reader sees the same text.
class RenderedSlot {
 public:
  RenderedSlot() = default;
  RenderedSlot(const RenderedSlot&) = delete;
  RenderedSlot& operator=(const RenderedSlot&) = delete;
  ~RenderedSlot() { RenderedText::destroy(text_.load(std::memory_order_acquire)); }

  // The text kept, or null before the first one.
  const RenderedText* get() const { return text_.load(std::memory_order_acquire); }
  // Keeps `made` (owned from here on) unless a text is kept already; returns
  // the one kept. A null `made` keeps nothing.
  const RenderedText* keep(RenderedText* made) const;

 private:
  mutable std::atomic<RenderedText*> text_{nullptr};
};

}  // namespace vexa::statistic
