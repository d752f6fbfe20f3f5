// load_yaml: YAML text -> Node tree, driven by libfyaml's event parser.
//
// libfyaml only tokenises and parses here (YAML 1.2, every malformed text
// refused with its own message and position); everything the configuration
// format decides is done on our side of its event stream: core-schema
// scalars, duplicate keys, aliases (shared, and counted against a budget),
// the nesting limit and the refusal of a second document. No document tree
// of libfyaml's is built: each event is turned into our node and freed.
#include <libfyaml.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "config/scalar_schema.hpp"
#include "config/utf8_scan.hpp"
#include "config/yaml_document.hpp"

namespace vexa::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct LoadFailure {
  ConfigError error;
};

bool line_break_at(std::string_view text, std::size_t i) {
  // "\r\n" is one break, counted at its '\n'.
  return text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
}

// Line and column (from 1, columns in characters) of byte `offset`.
Mark mark_at(std::string_view text, std::size_t offset) {
  Mark m{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (line_break_at(text, i)) {
      ++m.line;
      m.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

// The checks of the YAML reader on the raw text: well-formed UTF-8 and only
// the characters YAML allows in a stream.
std::optional<ConfigError> check_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Most of a document is printable ASCII.
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte >= 0x20 && byte <= 0x7e) || byte == '\n' || byte == '\r' || byte == '\t') {
      ++i;
      continue;
    }
    const Utf8Char ch = next_utf8(text, i);
    const char* problem = nullptr;
    switch (ch.status) {
      case Utf8Status::Ok: {
        const std::uint32_t c = ch.code;
        const bool allowed = c == 0x09 || c == 0x0a || c == 0x0d || (c >= 0x20 && c <= 0x7e) || c == 0x85 ||
                             (c >= 0xa0 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
        if (!allowed) problem = "control characters are not allowed";
        break;
      }
      case Utf8Status::BadLead: problem = "invalid leading UTF-8 octet"; break;
      case Utf8Status::Incomplete: problem = "incomplete UTF-8 octet sequence"; break;
      case Utf8Status::BadTrailing: problem = "invalid trailing UTF-8 octet"; break;
      case Utf8Status::Overlong: problem = "invalid length of a UTF-8 sequence"; break;
      case Utf8Status::NotScalarValue: problem = "invalid Unicode character"; break;
    }
    if (problem) return ConfigError(problem, {}, mark_at(text, i));
    i += ch.size;
  }
  return std::nullopt;
}

bool tag_chars(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           extra.find(c) != std::string_view::npos;
  });
}

// The tag as it is written back: "!!name" for the core tags, "!name" for
// local ones, else in verbatim form, which reads back as the same tag.
// Readers decode %XX in tags, so the verbatim form escapes '%' and every
// byte a URI may not hold; the short forms are used only without either.
std::string short_tag(std::string_view tag) {
  constexpr std::string_view kUriMarks = "_.~:/#@&=+$()*;?!,'[]";
  if (tag.starts_with(kCoreTagPrefix)) {
    const std::string_view name = tag.substr(kCoreTagPrefix.size());
    if (!name.empty() && tag_chars(name, "")) return "!!" + std::string(name);
  } else if (tag.size() > 1 && tag[0] == '!' && tag[1] != '!' && tag_chars(tag.substr(1), "_.~:/#@&=+$()*;?!")) {
    return std::string(tag);
  }
  std::string out = "!<";
  for (const char c : tag) {
    if (tag_chars(std::string_view(&c, 1), kUriMarks)) {
      out += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out + ">";
}

// A tag that adds nothing to the node: the non-specific tag and the core
// collection tags.
bool plain_collection_tag(std::string_view tag) {
  return tag.empty() || tag == "!" || tag == "tag:yaml.org,2002:seq" || tag == "tag:yaml.org,2002:map";
}

// `tag` empty: no tag written; "!": the non-specific tag.
Node scalar_node(std::string_view tag, bool plain, std::string_view value, Mark mark) {
  if (tag.empty() && plain) return resolve_plain_scalar(value, mark);
  if (tag.empty() || tag == "!" || tag == "tag:yaml.org,2002:str") return Node::string(value, mark);
  // A core type tag keeps the typed value when the text is of that type.
  const std::pair<std::string_view, Node::Kind> typed[] = {
      {"tag:yaml.org,2002:null", Node::Kind::Null},
      {"tag:yaml.org,2002:bool", Node::Kind::Bool},
  };
  for (const auto& [t, kind] : typed) {
    if (tag == t) {
      Node n = resolve_plain_scalar(value, mark);
      if (n.kind() == kind) return n;
    }
  }
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
    Node n = resolve_plain_scalar(value, mark);
    const bool integer = n.kind() == Node::Kind::Int || n.kind() == Node::Kind::UInt;
    if ((tag.ends_with("int") && integer) || (tag.ends_with("float") && (integer || n.kind() == Node::Kind::Float)))
      return n;
  }
  return Node::tagged(short_tag(tag), Node::string(value, mark), mark);
}

std::string duplicate_key_text(const Node& key) {
  switch (key.kind()) {
    case Node::Kind::Null: return "duplicate entry with null key";
    case Node::Kind::Bool: return "duplicate entry with key `" + scalar_text(key) + "`";
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return "duplicate entry with key " + scalar_text(key);
    case Node::Kind::String: return "duplicate entry with key " + base::debug_quote(key.as_string());
    default: return "duplicate entry in YAML map";
  }
}

std::string_view token_text(fy_token* token) {
  if (!token) return {};
  std::size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

// The value of a literal or folded block scalar. libfyaml (0.7.12) gets the
// text of some block scalars wrong through fy_token_get_text (a leading
// blank line holding spaces garbles the last line), while its chunk
// iterator reads them right.
std::string block_scalar_text(fy_token* token) {
  std::string out;
  fy_token_iter* iter = fy_token_iter_create(token);
  if (!iter) throw std::bad_alloc();
  const fy_iter_chunk* chunk = nullptr;
  int err = 0;
  while ((chunk = fy_token_iter_chunk_next(iter, chunk, &err)) != nullptr) out.append(chunk->str, chunk->len);
  fy_token_iter_destroy(iter);
  return out;
}

// The block scalar whose content starts at byte `content` is written where
// its indicator is: the '|' or '>' of the header line above the content
// (blank lines may lie between). nullopt when no header is found.
std::optional<std::size_t> block_indicator(std::string_view text, std::size_t content) {
  std::size_t end = std::min(content, text.size());
  while (end > 0) {
    // [start, end) is the line before the one that holds `end`.
    if (text[end - 1] != '\n' && text[end - 1] != '\r') {
      while (end > 0 && text[end - 1] != '\n' && text[end - 1] != '\r') --end;
      continue;
    }
    std::size_t stop = end - 1;
    if (stop > 0 && text[stop] == '\n' && text[stop - 1] == '\r') --stop;
    std::size_t start = stop;
    while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') --start;
    const std::string_view line = text.substr(start, stop - start);
    if (line.find_first_not_of(' ') == std::string_view::npos) {
      end = start;
      continue;
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      if ((line[i] != '|' && line[i] != '>') || (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t')) continue;
      std::size_t j = i + 1;
      while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == '+' || line[j] == '-')) ++j;
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
      if (j == line.size() || (line[j] == '#' && j > i + 1 && (line[j - 1] == ' ' || line[j - 1] == '\t')))
        return start + i;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The value of a single-quoted scalar from its text between the quotes:
// '' is one quote, and line breaks fold (one break and the blanks around it
// are a space; n breaks are n-1 newlines). libfyaml 0.7.12 gets long runs of
// '' wrong, so the value is taken from the text itself.
std::string single_quoted_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto is_break = [](char c) { return c == '\n' || c == '\r'; };
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
      out += '\'';
      i += 2;
    } else if (is_break(c)) {
      out.resize(base::trim_back(out, " \t").size());
      std::size_t breaks = 0;
      while (i < raw.size() && (is_break(raw[i]) || raw[i] == ' ' || raw[i] == '\t')) {
        if (raw[i] == '\n' || (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n'))) ++breaks;
        ++i;
      }
      if (breaks == 1) out += ' ';
      else out.append(breaks - 1, '\n');
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

Mark to_mark(const fy_mark& m) {
  return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const LoadLimits& limits) : text_(text), limits_(limits) {}

  std::optional<Node> take_root() { return std::move(root_); }

  // One event of the first document.
  void on_event(fy_event* e, Mark mark) {
    switch (e->type) {
      case FYET_SCALAR: {
        const std::string_view tag = token_text(e->scalar.tag);
        const fy_scalar_style style = fy_token_scalar_style(e->scalar.value);
        const bool plain = style == FYSS_PLAIN;
        // A quoted scalar is where its opening quote is, a block scalar
        // where its indicator is.
        if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && mark.column > 1) --mark.column;
        if (style == FYSS_LITERAL || style == FYSS_FOLDED) {
          if (const fy_mark* m = fy_event_start_mark(e)) {
            if (auto at = block_indicator(text_, m->input_pos)) mark = mark_before(*at, m->input_pos, mark);
          }
        }
        std::string decoded;  // owns `value` when we decode it ourselves
        std::string_view value;
        if (plain) {
          value = plain_text(e->scalar.value);
        } else if (style == FYSS_LITERAL || style == FYSS_FOLDED) {
          decoded = block_scalar_text(e->scalar.value);
          value = decoded;
        } else {
          value = token_text(e->scalar.value);
        }
        if (style == FYSS_SINGLE_QUOTED) {
          const fy_mark* from = fy_token_start_mark(e->scalar.value);
          const fy_mark* to = fy_token_end_mark(e->scalar.value);
          if (from && to && from->input_pos <= to->input_pos && to->input_pos <= text_.size()) {
            decoded = single_quoted_value(text_.substr(from->input_pos, to->input_pos - from->input_pos));
            value = decoded;
          }
        }
        Node node = scalar_node(tag, plain, value, mark);
        // A tagged value and the value inside it are where the tag is.
        if (node.kind() == Node::Kind::Tagged) {
          const Mark at = tag_mark(e->scalar.tag, mark);
          node = Node::tagged(node.tag(), node.tagged_value().with_mark(at), at);
        }
        complete(std::move(node), token_text(e->scalar.anchor), value);
        break;
      }
      case FYET_ALIAS:
        if (mark.column > 1) --mark.column;  // at its '*'
        alias(token_text(e->alias.anchor), mark);
        break;
      case FYET_SEQUENCE_START: open(false, mark, e->sequence_start.tag, token_text(e->sequence_start.anchor)); break;
      case FYET_MAPPING_START: open(true, mark, e->mapping_start.tag, token_text(e->mapping_start.anchor)); break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: close(); break;
      default: break;
    }
  }

 private:
  // How a collection hangs in its parent, for the key path of errors.
  enum class Place : std::uint8_t { Root, Item, Value, UnknownValue, Key };

  struct Frame {
    bool is_map = false;
    Mark mark;
    std::string tag;  // empty: untagged
    std::string anchor;
    Place place = Place::Root;
    std::string place_key;  // Place::Value: the key's text as written
    std::size_t place_index = 0;
    CollectionBuilder children;
    std::optional<Node> key;   // key waiting for its value
    bool key_is_text = false;  // it was a scalar, written as last_key_text_
    // Open addressing over the keys so far: entry index + 1, 0 for free.
    // Four bytes a key, as the big mappings of a document need.
    std::vector<std::uint32_t> key_slots;
  };

  // Whether the mapping already holds `key`; if not, `key` is noted as the
  // key of the entry about to be added.
  static bool repeated_key(Frame& f, const Node& key) {
    const std::size_t count = f.children.size();
    const std::span<const NodeEntry> entries = f.children.entries();
    if ((count + 1) * 2 > f.key_slots.size()) {
      std::vector<std::uint32_t> grown(std::max<std::size_t>(8, f.key_slots.size() * 2), 0);
      f.key_slots.swap(grown);
      grown = {};
      for (std::size_t i = 0; i < count; ++i) place_key(f, entries[i].key.hash(), i);
    }
    const std::size_t hash = key.hash();
    const std::uint32_t tag = slot_tag(f, hash);
    const std::uint32_t index_mask = f.key_slots.size() / 2 > kSlotIndexMask ? ~std::uint32_t{0} : kSlotIndexMask;
    const std::size_t mask = f.key_slots.size() - 1;
    std::size_t at = hash & mask;
    for (; f.key_slots[at] != 0; at = (at + 1) & mask) {
      const std::uint32_t slot = f.key_slots[at];
      if ((slot & ~index_mask) == tag && entries[(slot & index_mask) - 1].key == key) return true;
    }
    f.key_slots[at] = tag | static_cast<std::uint32_t>(count + 1);
    return false;
  }

  // A slot holds entry index + 1 in its low 25 bits and the top 7 bits of
  // the key's hash above them, so that most keys of a probe are passed by
  // without being read. A table for more than 2^25 - 1 entries gives the
  // index every bit.
  static constexpr std::uint32_t kSlotIndexMask = (std::uint32_t{1} << 25) - 1;
  static std::uint32_t slot_tag(const Frame& f, std::size_t hash) {
    if (f.key_slots.size() / 2 > kSlotIndexMask) return 0;
    return static_cast<std::uint32_t>(hash >> (sizeof hash * 8 - 7)) << 25;
  }
  static void place_key(Frame& f, std::size_t hash, std::size_t index) {
    const std::size_t mask = f.key_slots.size() - 1;
    std::size_t at = hash & mask;
    while (f.key_slots[at] != 0) at = (at + 1) & mask;
    f.key_slots[at] = slot_tag(f, hash) | static_cast<std::uint32_t>(index + 1);
  }

  void alias(std::string_view anchor, Mark mark) {
    auto it = anchors_.find(std::string(anchor));
    if (it == anchors_.end()) {
      // The anchor names a collection that is still open: the copy would
      // contain itself, an endless nesting.
      for (const Frame& f : frames_)
        if (!f.anchor.empty() && f.anchor == anchor)
          throw LoadFailure{ConfigError("recursion limit exceeded", {}, f.mark)};
      throw LoadFailure{ConfigError("unknown anchor", {}, mark)};
    }
    const Node node = it->second;
    alias_nodes_ += node.expanded_size();
    if (alias_nodes_ > limits_.max_alias_nodes) {
      throw LoadFailure{
          ConfigError("aliases expand to more than " + std::to_string(limits_.max_alias_nodes) + " nodes", {}, mark)};
    }
    const auto levels_left = limits_.max_depth - static_cast<std::uint32_t>(frames_.size());
    if (node.height() > levels_left) {
      throw LoadFailure{ConfigError("recursion limit exceeded", {}, first_too_deep(node, levels_left).mark())};
    }
    complete(node, {}, std::nullopt, mark);
  }

  // A plain scalar on one line is its source text; libfyaml would make a
  // copy of many of them (one allocation a rule line).
  std::string_view plain_text(fy_token* token) const {
    const fy_mark* from = fy_token_start_mark(token);
    const fy_mark* to = fy_token_end_mark(token);
    if (from && to && from->line == to->line && from->input_pos <= to->input_pos && to->input_pos <= text_.size()) {
      const std::string_view raw = text_.substr(from->input_pos, to->input_pos - from->input_pos);
      if (raw.find_first_of("\r\n") == std::string_view::npos && !raw.ends_with(' ') && !raw.ends_with('\t'))
        return raw;
    }
    return token_text(token);
  }

  static Mark tag_mark(fy_token* tag, Mark fallback) {
    const fy_mark* m = tag ? fy_token_start_mark(tag) : nullptr;
    return m ? to_mark(*m) : fallback;
  }

  void open(bool is_map, Mark mark, fy_token* tag_token, std::string_view anchor) {
    const std::string_view tag = token_text(tag_token);
    if (!plain_collection_tag(tag)) mark = tag_mark(tag_token, mark);
    if (frames_.size() >= limits_.max_depth) throw LoadFailure{ConfigError("recursion limit exceeded", {}, mark)};
    Frame f;
    f.is_map = is_map;
    f.children = CollectionBuilder(is_map ? Node::Kind::Map : Node::Kind::Seq);
    f.mark = mark;
    if (!plain_collection_tag(tag)) f.tag = short_tag(tag);
    f.anchor = anchor;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      if (!parent.is_map) {
        f.place = Place::Item;
        f.place_index = parent.children.size();
      } else if (!parent.key) {
        f.place = Place::Key;
      } else if (parent.key_is_text) {
        // The key's scalar was the event just before this one.
        f.place = Place::Value;
        f.place_key = last_key_text_;
      } else {
        f.place = Place::UnknownValue;
      }
    }
    frames_.push_back(std::move(f));
  }

  void close() {
    if (frames_.empty()) return;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Node node = f.children.finish(f.mark);
    if (!f.tag.empty()) node = Node::tagged(std::move(f.tag), std::move(node), f.mark);
    complete(std::move(node), f.anchor, std::nullopt);
  }

  // `at`: where the node is written, when that is not its own position (an
  // alias standing for a node written elsewhere).
  void complete(Node node, std::string_view anchor, std::optional<std::string_view> text,
                std::optional<Mark> at = std::nullopt) {
    if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), node);
    if (frames_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& parent = frames_.back();
    if (!parent.is_map) {
      parent.children.push(std::move(node));
      return;
    }
    if (!parent.key) {
      if (repeated_key(parent, node)) throw LoadFailure{error_here(duplicate_key_text(node), at.value_or(node.mark()))};
      parent.key = std::move(node);
      parent.key_is_text = text.has_value();
      if (text) last_key_text_.assign(*text);
      return;
    }
    parent.children.push(std::move(*parent.key), std::move(node));
    parent.key.reset();
    parent.key_is_text = false;
  }

  // An error in the innermost open mapping, with its key path.
  ConfigError error_here(std::string reason, Mark mark) const {
    std::deque<DecodeContext> chain;
    chain.emplace_back();
    for (const Frame& f : frames_) {
      const DecodeContext& up = chain.back();
      switch (f.place) {
        case Place::Root:
        case Place::Key: break;
        case Place::Item: chain.push_back(up.index(f.place_index)); break;
        case Place::Value: chain.push_back(up.key(f.place_key)); break;
        case Place::UnknownValue: chain.push_back(up.unknown_key()); break;
      }
    }
    return chain.back().error(std::move(reason), mark);
  }

  // The position of byte `at`, from that of byte `later` on the same or a
  // later line.
  Mark mark_before(std::size_t at, std::size_t later, Mark later_mark) const {
    std::uint32_t breaks = 0;
    for (std::size_t i = at; i < later; ++i)
      if (line_break_at(text_, i)) ++breaks;
    std::size_t start = at;
    while (start > 0 && text_[start - 1] != '\n' && text_[start - 1] != '\r') --start;
    std::uint32_t column = 1;
    for (std::size_t i = start; i < at; ++i)
      if ((static_cast<unsigned char>(text_[i]) & 0xc0) != 0x80) ++column;
    return Mark{later_mark.line > breaks ? later_mark.line - breaks : 1, column};
  }

  std::string_view text_;
  const LoadLimits& limits_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Node> anchors_;
  std::optional<Node> root_;
  std::uint64_t alias_nodes_ = 0;
  std::string last_key_text_;  // the latest scalar key as written
};

// libfyaml's messages are collected, not printed.
struct DiagSink {
  static void output(fy_diag*, void*, const char*, std::size_t) {}
};

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
using ParserPtr = std::unique_ptr<fy_parser, ParserDeleter>;
using DiagPtr = std::unique_ptr<fy_diag, DiagDeleter>;

// The event together with the parser that frees it.
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (event_) fy_parser_event_free(parser_, event_);
  }
  fy_event* get() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

ConfigError syntax_error(fy_diag* diag, Mark last) {
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    if (e->type != FYET_ERROR || !e->msg) continue;
    Mark m = last;
    if (e->line > 0 && e->column > 0)
      m = Mark{static_cast<std::uint32_t>(e->line), static_cast<std::uint32_t>(e->column)};
    return ConfigError(e->msg, {}, m);
  }
  return ConfigError("invalid YAML", {}, last);
}

}  // namespace

Decoded<Node> load_yaml(std::string_view text, const LoadLimits& limits) {
  if (auto err = check_characters(text)) return std::unexpected(std::move(*err));
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);

  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = &DiagSink::output;
  diag_cfg.level = FYET_ERROR;
  DiagPtr diag(fy_diag_create(&diag_cfg));
  if (!diag) return std::unexpected(ConfigError("out of memory"));
  fy_diag_set_collect_errors(diag.get(), true);

  // The depth limit is ours (checked as collections open); libfyaml's would
  // refuse documents that it allows.
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_DISABLE_DEPTH_LIMIT |
                                              FYPCF_ALLOW_DUPLICATE_KEYS | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  ParserPtr parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
    return std::unexpected(ConfigError("out of memory"));

  // The document's texts die together (the tree is dropped once read).
  const TextSlabScope slabs;
  std::optional<TreeBuilder> builder(std::in_place, text, limits);
  std::optional<Mark> second_document;
  Mark last{1, 1};  // the latest position seen, for marks an event lacks
  int documents = 0;
  try {
    for (;;) {
      Event event(parser.get(), fy_parser_parse(parser.get()));
      fy_event* e = event.get();
      if (!e) break;
      Mark mark = last;
      if (const fy_mark* m = fy_event_start_mark(e)) mark = to_mark(*m);
      if (const fy_mark* m = fy_event_end_mark(e)) last = to_mark(*m);
      if (e->type == FYET_DOCUMENT_START && ++documents == 2) {
        // Refused either way; the rest is still parsed so that a malformed
        // text gets its syntax error rather than this one.
        second_document = mark;
        builder.reset();
      }
      if (builder) builder->on_event(e, mark);
    }
  } catch (const LoadFailure& f) {
    return std::unexpected(f.error);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ConfigError("out of memory"));
  }
  if (fy_parser_get_stream_error(parser.get())) {
    auto error = syntax_error(diag.get(), last);
    // libfyaml (0.7.12) can crash tearing down a parser that stopped on
    // some errors (its indentation stack is left half-built, e.g. after
    // "? a:\t?"). A refused document is rare and its parser small, so it is
    // left allocated rather than risk the process.
    (void)parser.release();
    return std::unexpected(std::move(error));
  }
  if (second_document) {
    return std::unexpected(ConfigError("deserializing from YAML containing more than one document is not supported", {},
                                       *second_document));
  }
  auto root = builder->take_root();
  return root ? std::move(*root) : Node::null();
}

}  // namespace vexa::config
