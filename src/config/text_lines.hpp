// A long list of texts in one buffer: the main rule list as the document
// gives it. Hundreds of thousands of short lines, each its own string, would
// cost more than the lines while the document's tree still holds them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::config {

class TextLines {
 public:
  TextLines() = default;
  TextLines(const std::vector<std::string>& lines);  // NOLINT: the same list
  TextLines(std::initializer_list<std::string_view> lines);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_.data() + begin, ends_[index] - begin);
  }
  // Room for `lines` more lines of `bytes` in all.
  void reserve(std::size_t lines, std::size_t bytes);
  void push_back(std::string_view line);
  friend bool operator==(const TextLines&, const TextLines&) = default;

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // where each line's text ends
};

}  // namespace vexa::config
