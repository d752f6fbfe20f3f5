#include "config/text_lines.hpp"

#include <limits>
#include <new>

namespace vexa::config {

TextLines::TextLines(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  reserve(lines.size(), bytes);
  for (const auto& line : lines) push_back(line);
}

TextLines::TextLines(std::initializer_list<std::string_view> lines) {
  for (const auto line : lines) push_back(line);
}

void TextLines::reserve(std::size_t lines, std::size_t bytes) {
  ends_.reserve(ends_.size() + lines);
  text_.reserve(text_.size() + bytes);
}

void TextLines::push_back(std::string_view line) {
  // Offsets are 32-bit: a list past 4 GiB of text is refused like memory
  // that cannot be had.
  if (line.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) throw std::bad_alloc();
  text_ += line;
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

}  // namespace vexa::config
