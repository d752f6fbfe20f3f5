// reemit: writes a tree out as block-style YAML (two-space mappings,
// sequences under a key not indented, one scalar per line: the layout that
// error positions of this file format have always counted in), and returns
// the tree with the positions of that text.
//
// The typed reading of the configuration works on this written text, so its
// error positions count lines and columns there. Every scalar is written in a
// form that reads back as the same value: a text that would read as something
// else in plain form (null, a boolean, a number, 007) is quoted, so a quoted
// "7890" stays a text and an integer key refuses it.
#include "config/scalar_schema.hpp"
#include "config/utf8_scan.hpp"
#include "config/yaml_document.hpp"

namespace vexa::config {
namespace {

enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal };

// The characters the writer puts unescaped into a scalar.
bool printable(const Utf8Char& ch) {
  const std::uint32_t c = ch.code;
  if (!ch.ok()) return false;
  return c == 0x0a || (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xd7ff) ||
         (c >= 0xe000 && c <= 0xfffd && c != 0xfeff);
}

bool is_break(std::uint32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_end(std::string_view s, std::size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
}

struct Analysis {
  bool multiline = false;
  bool plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
  bool other_breaks = false;  // a break other than '\n'
};

Analysis analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.block_allowed = false;
    return a;
  }
  bool indicators = s.starts_with("---") || s.starts_with("...");
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, special = false, line_breaks = false;
  bool previous_space = false, previous_break = false, preceded_by_whitespace = true;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char ch = next_utf8(s, i);
    const std::uint32_t c = ch.code;
    const bool followed_by_whitespace = is_blank_or_end(s, i + ch.size);
    const bool first = i == 0, last = i + ch.size == s.size();
    if (first) {
      constexpr std::string_view kLeading = "#,[]{}&*!|>'\"%@`";
      if (c < 0x80 && kLeading.find(static_cast<char>(c)) != std::string_view::npos) indicators = true;
      if ((c == '?' || c == ':' || c == '-') && followed_by_whitespace) indicators = true;
    } else {
      if (c == ':' && followed_by_whitespace) indicators = true;
      if (c == '#' && preceded_by_whitespace) indicators = true;
    }
    if (!printable(ch)) special = true;
    if (is_break(c)) {
      line_breaks = true;
      if (c != '\n') a.other_breaks = true;
    }
    if (c == ' ') {
      if (first) leading_space = true;
      if (last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(c)) {
      if (first) leading_break = true;
      if (last) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_whitespace = c == ' ' || c == '\t' || is_break(c);
    i += ch.size;
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.plain_allowed = false;
  if (trailing_space) a.block_allowed = false;
  if (break_space) a.plain_allowed = a.single_quoted_allowed = false;
  if (space_break || special) a.plain_allowed = a.single_quoted_allowed = a.block_allowed = false;
  if (line_breaks || indicators) a.plain_allowed = false;
  return a;
}

// `key`: the scalar is a key written before ':' or follows a tag; no block
// scalar goes there.
Style choose_style(std::string_view s, const Analysis& a, bool key) {
  Style style = s.find('\n') != std::string_view::npos ? Style::Literal
                : (s.empty() || plain_would_change(s)) ? Style::SingleQuoted
                                                       : Style::Plain;
  if (a.other_breaks) return Style::DoubleQuoted;
  if (style == Style::Plain && !a.plain_allowed) style = Style::SingleQuoted;
  if (style == Style::SingleQuoted && !a.single_quoted_allowed) style = Style::DoubleQuoted;
  if (style == Style::Literal && (!a.block_allowed || key)) style = Style::DoubleQuoted;
  return style;
}

class Writer {
 public:
  std::string text;

  Mark mark() const { return Mark{line_, column_ + 1}; }

  // Text without line breaks.
  void put(std::string_view s) {
    text += s;
    for (char c : s)
      if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++column_;
  }
  void newline() {
    text += '\n';
    ++line_;
    column_ = 0;
  }
  void ensure_newline() {
    if (column_ != 0) newline();
  }
  void indent(std::uint32_t n) {
    text.append(n, ' ');
    column_ += n;
  }

 private:
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;
};

class Emitter {
 public:
  Reemitted run(const Node& root) {
    Node tree = root_node(root);
    w_.ensure_newline();
    return Reemitted{std::move(w_.text), std::move(tree)};
  }

 private:
  // A tagged node and the value inside it are one node of the text: both are
  // at the tag.
  static Node tagged_at(const Node& tagged, const Node& inner, Mark m) {
    return Node::tagged(tagged.tag(), inner.with_mark(m), m);
  }

  static bool empty_collection(const Node& n) {
    return (n.is_map() && n.entries().empty()) || (n.is_seq() && n.items().empty());
  }
  // Written on the line where it starts: scalars and empty collections.
  static bool inline_node(const Node& n) { return n.is_scalar() || empty_collection(n); }

  Node root_node(const Node& n) {
    if (n.kind() == Node::Kind::Tagged) {
      const Mark m = w_.mark();
      w_.put(n.tag());
      const Node& inner = n.tagged_value();
      if (inline_node(inner)) {
        w_.put(" ");
        return tagged_at(n, inline_value(inner, true, 2), m);
      }
      w_.newline();
      return tagged_at(n, inner.is_map() ? block_map(inner, 0) : block_seq(inner, 0), m);
    }
    if (inline_node(n)) return inline_value(n, false, 2);
    return n.is_map() ? block_map(n, 0) : block_seq(n, 0);
  }

  // After "key:" at `key_indent`.
  Node map_value(const Node& v, std::uint32_t key_indent) {
    if (inline_node(v)) {
      w_.put(" ");
      return inline_value(v, false, key_indent + 2);
    }
    if (v.kind() == Node::Kind::Tagged) {
      w_.put(" ");
      const Mark m = w_.mark();
      w_.put(v.tag());
      const Node& inner = v.tagged_value();
      return tagged_at(v, inner_after_tag(inner, key_indent + 2, key_indent), m);
    }
    w_.newline();
    if (v.is_map()) {
      w_.indent(key_indent + 2);
      return block_map(v, key_indent + 2);
    }
    w_.indent(key_indent);
    return block_seq(v, key_indent);
  }

  // After an indicator ("- ", "? ") whose content starts at column `indent`.
  Node after_indicator(const Node& n, std::uint32_t indent) {
    if (inline_node(n)) return inline_value(n, false, indent);
    if (n.kind() == Node::Kind::Tagged) {
      const Mark m = w_.mark();
      w_.put(n.tag());
      return tagged_at(n, inner_after_tag(n.tagged_value(), indent, indent), m);
    }
    return n.is_map() ? block_map(n, indent) : block_seq(n, indent);
  }

  // Tagged texts with line breaks are written quoted: a block scalar right
  // after a tag is a form that YAML readers have got wrong.
  Node inner_after_tag(const Node& inner, std::uint32_t map_indent, std::uint32_t seq_indent) {
    if (inline_node(inner)) {
      w_.put(" ");
      return inline_value(inner, true, map_indent);
    }
    w_.newline();
    if (inner.is_map()) {
      w_.indent(map_indent);
      return block_map(inner, map_indent);
    }
    w_.indent(seq_indent);
    return block_seq(inner, seq_indent);
  }

  Node block_map(const Node& m, std::uint32_t indent) {
    const Mark mark = w_.mark();
    std::vector<NodeEntry> out;
    out.reserve(m.entries().size());
    bool first = true;
    for (const NodeEntry& e : m.entries()) {
      if (!first) {
        w_.ensure_newline();
        w_.indent(indent);
      }
      first = false;
      if (simple_key(e.key)) {
        Node key = e.key.kind() == Node::Kind::Tagged ? tagged_inline(e.key, true) : inline_value(e.key, true, 0);
        w_.put(":");
        out.push_back(NodeEntry{std::move(key), map_value(e.value, indent)});
      } else {
        w_.put("? ");
        Node key = after_indicator(e.key, indent + 2);
        w_.ensure_newline();
        w_.indent(indent);
        w_.put(":");
        out.push_back(NodeEntry{std::move(key), map_value(e.value, indent)});
      }
    }
    return Node::mapping(std::move(out), mark);
  }

  Node block_seq(const Node& s, std::uint32_t indent) {
    const Mark mark = w_.mark();
    std::vector<Node> out;
    out.reserve(s.items().size());
    bool first = true;
    for (const Node& item : s.items()) {
      if (!first) {
        w_.ensure_newline();
        w_.indent(indent);
      }
      first = false;
      w_.put("- ");
      out.push_back(after_indicator(item, indent + 2));
    }
    return Node::sequence(std::move(out), mark);
  }

  // A key fits before ':' on one line: a scalar or empty collection, maybe
  // tagged, without line breaks and not longer than 128 bytes.
  static bool simple_key(const Node& key) {
    std::size_t length = 0;
    const Node* n = &key;
    if (n->kind() == Node::Kind::Tagged) {
      length += n->tag().size();
      n = &n->tagged_value();
    }
    if (empty_collection(*n)) return length <= 128;
    if (!n->is_scalar()) return false;
    const std::string text = scalar_text(*n);
    if (n->is_string() && analyze(text).multiline) return false;
    return length + text.size() <= 128;
  }

  Node tagged_inline(const Node& n, bool key) {
    const Mark m = w_.mark();
    w_.put(n.tag());
    w_.put(" ");
    return tagged_at(n, inline_value(n.tagged_value(), key, 0), m);
  }

  // A scalar or empty collection at the current position; `block_indent` is
  // where the lines of a literal block go.
  Node inline_value(const Node& n, bool key, std::uint32_t block_indent) {
    const Mark m = w_.mark();
    if (n.is_map()) {
      w_.put("{}");
      return Node::mapping({}, m);
    }
    if (n.is_seq()) {
      w_.put("[]");
      return Node::sequence({}, m);
    }
    if (!n.is_string()) {
      w_.put(scalar_text(n));
      return n.with_mark(m);
    }
    const std::string_view s = n.as_string();
    const Analysis a = analyze(s);
    switch (choose_style(s, a, key)) {
      case Style::Plain: w_.put(s); break;
      case Style::SingleQuoted: single_quoted(s); break;
      case Style::DoubleQuoted: double_quoted(s); break;
      case Style::Literal: literal(s, block_indent); break;
    }
    return n.with_mark(m);
  }

  void single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
    w_.put(out);
  }

  void double_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      const Utf8Char ch = next_utf8(s, i);
      const std::uint32_t c = ch.code;
      const bool escape = !printable(ch) || is_break(c) || c == '"' || c == '\\';
      if (!escape) {
        out.append(s.substr(i, ch.size));
        i += ch.size;
        continue;
      }
      i += ch.size;
      out += '\\';
      switch (c) {
        case 0x00: out += '0'; continue;
        case 0x07: out += 'a'; continue;
        case 0x08: out += 'b'; continue;
        case 0x09: out += 't'; continue;
        case 0x0a: out += 'n'; continue;
        case 0x0b: out += 'v'; continue;
        case 0x0c: out += 'f'; continue;
        case 0x0d: out += 'r'; continue;
        case 0x1b: out += 'e'; continue;
        case '"': out += '"'; continue;
        case '\\': out += '\\'; continue;
        default: break;
      }
      // NEL and the line and paragraph separators go as \u escapes, like
      // every other character without a short escape here.
      const int digits = c <= 0x7f ? 2 : c <= 0xffff ? 4 : 8;
      out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
      for (int k = digits - 1; k >= 0; --k) out += kHex[(c >> (4 * k)) & 0xf];
    }
    out += '"';
    w_.put(out);
  }

  void literal(std::string_view s, std::uint32_t indent) {
    std::string header = "|";
    if (s.front() == ' ' || s.front() == '\n') header += '2';
    if (s.back() != '\n') header += '-';
    else if (s.size() == 1 || s.ends_with("\n\n")) header += '+';
    w_.put(header);
    w_.newline();
    std::size_t start = 0;
    while (start < s.size()) {
      const std::size_t end = s.find('\n', start);
      const std::string_view line =
          s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty()) {
        w_.indent(indent);
        w_.put(line);
      }
      if (end == std::string_view::npos) break;
      w_.newline();
      start = end + 1;
    }
  }

  Writer w_;
};

}  // namespace

Reemitted reemit(const Node& root) { return Emitter().run(root); }

}  // namespace vexa::config
