#include "regex/regex.hpp"

#include <pcre2.h>

namespace vexa::regex {

namespace {

// Bounds for one search: backtracking steps, nesting depth of the
// interpreter's backtracking and its heap (KiB).
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKiB = 8 * 1024;

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

pcre2_match_context* match_context() {
  // Read-only once built; PCRE2 does not write to a context while matching.
  static pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    pcre2_set_heap_limit(c, kHeapLimitKiB);
    return c;
  }();
  return context;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// One pair of offsets is all a yes/no search needs; kept per thread so that
// a search allocates nothing.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  return data.get();
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    if (error == PCRE2_ERROR_NOMEMORY) return std::unexpected("Error compiling regex: " + error_text(error));
    return std::unexpected("Parsing error at position " + std::to_string(offset) + ": " + error_text(error));
  }
  // JIT where the platform has it; the interpreter otherwise. Both honour
  // the match limit.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto holder = std::make_shared<Code>();
  holder->code = code;
  return Regex(std::move(holder));
}

std::expected<Regex, std::string> Regex::compile_caseless(std::string_view pattern) {
  std::string text = "(?i)";
  text += pattern;
  return compile(text);
}

bool Regex::search(std::string_view subject) const {
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             thread_match_data(), match_context());
  return rc >= 0;
}

}  // namespace vexa::regex
