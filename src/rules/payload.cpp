#include "rules/payload.hpp"

#include <zstd.h>

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "config/yaml_document.hpp"
#include "routing/mrs.hpp"

namespace vexa::rules {

namespace {

// Decompresses as the body reader asks for bytes; the window and the total
// output are bounded.
class ZstdSource final : public routing::ByteSource {
 public:
  ZstdSource(std::span<const std::uint8_t> input, ZSTD_DCtx* ctx) : ctx_(ctx), in_{input.data(), input.size(), 0} {}

  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override {
    std::size_t filled = 0;
    while (filled < out.size()) {
      if (buffered_ > taken_) {
        const std::size_t n = std::min(out.size() - filled, buffered_ - taken_);
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(taken_), n,
                    out.begin() + static_cast<std::ptrdiff_t>(filled));
        taken_ += n;
        filled += n;
        continue;
      }
      if (in_.pos == in_.size && ended_) return std::unexpected(std::string("unexpected end of data"));
      // Reads as large as the buffer are decompressed in place: the bulk of
      // a set passes through memory once less.
      const bool direct = out.size() - filled >= buffer_.size();
      ZSTD_outBuffer o{buffer_.data(), buffer_.size(), 0};
      if (direct) o = {out.data() + filled, out.size() - filled, 0};
      const std::size_t rc = ZSTD_decompressStream(ctx_, &o, &in_);
      if (ZSTD_isError(rc)) return std::unexpected(std::string(ZSTD_getErrorName(rc)));
      total_ += o.pos;
      if (total_ > kMrsMaxDecompressed) return std::unexpected(std::string("decompressed data exceeds the limit"));
      if (direct) {
        filled += o.pos;
      } else {
        buffered_ = o.pos;
        taken_ = 0;
      }
      if (o.pos == 0 && in_.pos == in_.size) ended_ = true;
    }
    return {};
  }

 private:
  ZSTD_DCtx* ctx_;
  ZSTD_inBuffer in_;
  // For the header's small reads; the body is read in larger pieces.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(4096);
  std::size_t buffered_ = 0;
  std::size_t taken_ = 0;
  std::uint64_t total_ = 0;
  bool ended_ = false;
};

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first item of `payload`, else of `rules`, as entry text; empty when
// there is none or it is not a scalar.
std::optional<std::string> entry_of(const config::Node& doc, bool* opens) {
  if (!doc.is_map() && !doc.is_null()) return std::nullopt;
  const config::Node* lists[] = {doc.is_map() ? doc.find("payload") : nullptr,
                                 doc.is_map() ? doc.find("rules") : nullptr};
  for (const config::Node* list : lists)
    if (list != nullptr && !list->is_null() && !list->is_seq()) return std::nullopt;
  for (const config::Node* list : lists) {
    if (list == nullptr || !list->is_seq() || list->items().empty()) continue;
    if (opens != nullptr) *opens = true;
    const config::Node& item = list->items().front();
    switch (item.kind()) {
      case config::Node::Kind::String: return std::string(item.as_string());
      case config::Node::Kind::Int: return std::to_string(item.as_int());
      case config::Node::Kind::UInt: return std::to_string(item.as_uint());
      case config::Node::Kind::Float: return config::yaml_float_text(item.as_float());
      case config::Node::Kind::Bool: return std::string(item.as_bool() ? "true" : "false");
      default: return std::string();
    }
  }
  return std::string();
}

// The two-line document's entry, the slow and general way.
std::optional<std::string> loaded_yaml_entry(std::string_view header, std::string_view line) {
  std::string doc(header);
  doc += line;
  auto tree = config::load_yaml(doc);
  if (!tree) return std::nullopt;
  return entry_of(*tree, nullptr);
}

}  // namespace

std::optional<std::string_view> plain_yaml_entry(std::string_view header, std::string_view line) {
  const auto spaces = [](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == ' ') ++n;
    return n;
  };
  // The header: exactly a `payload` or `rules` key on its own.
  const std::size_t key_col = spaces(header);
  const std::string_view key = base::trim_back(header.substr(key_col), "\n\r ");
  if (key != "payload:" && key != "rules:") return std::nullopt;
  // The line: a dash at or right of the key, one space, a plain scalar.
  const std::size_t dash = spaces(line);
  if (dash < key_col || line.substr(dash, 2) != "- ") return std::nullopt;
  std::string_view value = line.substr(dash + 2);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  if (value.empty() || value.size() > 4096) return std::nullopt;
  // Printable ASCII without blanks, quotes, comments, flow brackets or
  // escapes; no indicator first and no key-like colon.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c <= ' ' || c > '~') return std::nullopt;
    if (std::string_view("#'\"{}[]`\\").find(c) != std::string_view::npos) return std::nullopt;
    if (c == ':' && (i + 1 == value.size() || value[i + 1] == ' ')) return std::nullopt;
  }
  if (std::string_view("-?:,&*!|>%@=<~").find(value.front()) != std::string_view::npos) return std::nullopt;
  // Only text that cannot resolve to a number, a boolean or null: one
  // character outside the numeric alphabets, and none of the YAML words.
  const bool maybe_numeric = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || std::string_view("abcdefABCDEFxXoO+-._:").find(c) != std::string_view::npos;
  });
  if (maybe_numeric) return std::nullopt;
  if (value.size() <= 5) {
    const std::string lowered = base::ascii_lower(value);
    for (std::string_view word : {"y", "yes", "n", "no", "true", "false", "on", "off", "null", ".inf", "+.inf", ".nan"})
      if (lowered == word) return std::nullopt;
  }
  return value;
}

std::optional<std::string> two_line_yaml_entry(std::string_view header, std::string_view line) {
  return loaded_yaml_entry(header, line);
}

namespace {

std::expected<std::unique_ptr<RuleStrategy>, std::string> parse_yaml(std::string_view content, RuleBehavior behavior,
                                                                     RefusalLog& log) {
  auto strategy = new_rule_strategy(behavior);
  strategy->reset();
  strategy->expect_entries(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1, content);
  bool open = false;
  std::string header;
  std::size_t p = 0;
  while (p < content.size()) {
    const std::size_t nl = content.find('\n', p);
    std::string_view line;
    if (nl == std::string_view::npos) {
      if (!open) return std::unexpected(std::string("file must have a `payload` field"));
      line = content.substr(p);
      p = content.size();
    } else {
      line = content.substr(p, nl - p + 1);
      p = nl + 1;
    }
    std::size_t first = 0;
    while (first < line.size() && is_line_space(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;
    if (!open) {
      std::string doc(line);
      doc += "  - ''";
      auto tree = config::load_yaml(doc);
      if (!tree) continue;
      bool opens = false;
      (void)entry_of(*tree, &opens);
      if (opens) {
        open = true;
        header = std::string(line);
      }
      continue;
    }
    // Most lines are "- name": those skip building a document, and their
    // entry is a view into the content.
    std::optional<std::string> loaded;
    std::optional<std::string_view> entry = plain_yaml_entry(header, line);
    if (!entry) {
      loaded = loaded_yaml_entry(header, line);
      if (loaded) entry = *loaded;
    }
    if (entry && !entry->empty()) strategy->insert(*entry, log);
  }
  strategy->finish_insert();
  return strategy;
}

std::unique_ptr<RuleStrategy> parse_text(std::string_view content, RuleBehavior behavior, RefusalLog& log) {
  auto strategy = new_rule_strategy(behavior);
  strategy->reset();
  // Line by line, straight from the content: a million-name set is held
  // once, in the strategy, which may keep its entries where they lie. A line
  // with ill-formed UTF-8 is decoded alone, as decoding the whole text would
  // (no ill-formed sequence reaches past a line end).
  strategy->expect_entries(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1, content);
  std::string decoded;
  for (std::size_t p = 0; p <= content.size();) {
    const std::size_t nl = std::min(content.find('\n', p), content.size());
    std::string_view piece = content.substr(p, nl - p);
    p = nl + 1;
    if (std::any_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      decoded = base::utf8_lossy(piece);
      if (decoded != piece) piece = decoded;
    }
    piece = base::trim_unicode_space(piece);
    if (piece.empty() || piece.front() == '#' || (piece.size() > 1 && piece.starts_with("//"))) continue;
    strategy->insert(piece, log);
  }
  strategy->finish_insert();
  return strategy;
}

}  // namespace

std::expected<std::unique_ptr<RuleStrategy>, std::string> read_mrs(std::span<const std::uint8_t> content,
                                                                   RuleBehavior behavior) {
  if (behavior == RuleBehavior::Classical) return std::unexpected(std::string("invalid format"));
  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(std::string("mrs zstd decode: out of memory"));
  // A 32 MiB window at most, whatever the frame asks for.
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 25);
  // The stream starts only with a frame's magic number.
  const bool framed =
      content.size() >= 4 && content[0] == 0x28 && content[1] == 0xB5 && content[2] == 0x2F && content[3] == 0xFD;
  if (!framed) return std::unexpected(std::string("mrs zstd decode: not a zstd frame"));
  ZstdSource source(content, ctx.get());
  auto body = routing::read_mrs_body(source, static_cast<std::uint8_t>(behavior));
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto* domain = std::get_if<routing::MrsDomain>(&*body))
    return std::make_unique<DomainStrategy>(std::move(domain->set), domain->count);
  auto& cidr = std::get<routing::MrsIpCidr>(*body);
  return std::make_unique<IpCidrStrategy>(std::move(cidr.set), cidr.count);
}

std::expected<std::unique_ptr<RuleStrategy>, std::string> parse_rule_set_payload(std::span<const std::uint8_t> content,
                                                                                 RuleBehavior behavior,
                                                                                 RuleFormat format, RefusalLog& log) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  std::expected<std::unique_ptr<RuleStrategy>, std::string> out = std::unexpected(std::string());
  switch (format) {
    case RuleFormat::Mrs: return read_mrs(content, behavior);
    case RuleFormat::Text: out = parse_text(text, behavior, log); break;
    case RuleFormat::Yaml: out = parse_yaml(text, behavior, log); break;
  }
  log.finish();
  return out;
}

}  // namespace vexa::rules
