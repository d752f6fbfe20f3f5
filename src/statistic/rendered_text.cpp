/*
 * Builds two texts behind one header in a single heap block, and publishes such a block through an
 * atomic pointer that is set at most once.
 */
#include "statistic/rendered_text.hpp"

#include <cstring>
#include <limits>
#include <new>

namespace vexa::statistic {

RenderedText* RenderedText::create(std::string_view head, std::string_view tail) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (head.size() > kMax || tail.size() > kMax) return nullptr;
  // Summed in 64 bits, so that the total cannot wrap before it is compared with the range of
  // size_t.
  const std::uint64_t bytes = std::uint64_t{sizeof(RenderedText)} + head.size() + tail.size();
  if (bytes > std::numeric_limits<std::size_t>::max()) return nullptr;
  void* raw = ::operator new(static_cast<std::size_t>(bytes), std::nothrow);
  if (!raw) return nullptr;
  auto* text = new (raw) RenderedText(static_cast<std::uint32_t>(head.size()), static_cast<std::uint32_t>(tail.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!head.empty()) std::memcpy(text->chars(), head.data(), head.size());
  if (!tail.empty()) std::memcpy(text->chars() + head.size(), tail.data(), tail.size());
  return text;
}

void RenderedText::destroy(RenderedText* text) noexcept {
  if (!text) return;
  text->~RenderedText();
  ::operator delete(static_cast<void*>(text));
}

const RenderedText* RenderedSlot::keep(RenderedText* made) const {
  RenderedText* expected = nullptr;
  if (!made) return get();
  // On failure the exchange loads the winner into expected, and acquire makes its characters
  // visible to this thread.
  if (text_.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  RenderedText::destroy(made);
  return expected;
}

}  // namespace vexa::statistic
