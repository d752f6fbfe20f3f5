// load_yaml: YAML text -> Node tree, driven by yaml-cpp's event parser.
//
// yaml-cpp only tokenises and parses here; everything the configuration
// format decides is done on our side of its event stream: core-schema
// scalars (yaml-cpp would take yes/on for booleans), duplicate keys (which it
// accepts), aliases (shared, and counted against a budget), the nesting limit
// (checked before yaml-cpp's own, much deeper one is reached) and the refusal
// of a second document.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <deque>
#include <istream>
#include <optional>
#include <streambuf>
#include <unordered_map>

#include "base/error.hpp"
#include "config/scalar_schema.hpp"
#include "config/utf8_scan.hpp"
#include "config/yaml_document.hpp"

namespace vexa::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Thrown from the event handler to stop yaml-cpp's parser at the first error.
struct LoadFailure {
  ConfigError error;
};
struct SecondDocument {};

class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// The checks of the YAML reader on the raw text: well-formed UTF-8 and only
// the characters YAML allows in a stream. This also keeps yaml-cpp from
// guessing a UTF-16 or UTF-32 encoding from NUL bytes.
std::optional<ConfigError> check_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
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
    if (problem) {
      std::string reason = problem;
      if (i != 0) reason += " at position " + std::to_string(i);
      return ConfigError(std::move(reason));
    }
    i += ch.size;
  }
  return std::nullopt;
}

// yaml-cpp counts columns in bytes; positions are reported in characters.
// Marks arrive almost always in increasing order, so counting resumes from
// the previous mark on the same line.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {}

  Mark operator()(const YAML::Mark& m) const {
    if (m.pos < 0 || m.column < 0 || m.line < 0 || static_cast<std::size_t>(m.pos) > text_.size() ||
        m.column > m.pos) {
      return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
    }
    const auto pos = static_cast<std::size_t>(m.pos);
    const std::size_t line_start = pos - static_cast<std::size_t>(m.column);
    if (line_start != line_start_ || pos < pos_) {
      line_start_ = pos_ = line_start;
      chars_ = 0;
    }
    for (; pos_ < pos; ++pos_)
      if ((static_cast<unsigned char>(text_[pos_]) & 0xc0) != 0x80) ++chars_;
    return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(chars_ + 1)};
  }

 private:
  std::string_view text_;
  mutable std::size_t line_start_ = 0, pos_ = 0, chars_ = 0;
};

bool tag_chars(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           extra.find(c) != std::string_view::npos;
  });
}

// The tag as it is written back: "!!name" for the core tags, "!name" for
// local ones, else in verbatim form, which reads back as the same tag.
std::string short_tag(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) {
    const std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (!name.empty() && tag_chars(name, "")) return "!!" + std::string(name);
  } else if (tag.size() > 1 && tag[0] == '!' && tag[1] != '!' && tag_chars(tag.substr(1), "_.~:/%#@&=+$()*;?!")) {
    return tag;
  }
  return "!<" + tag + ">";
}

// A tag that adds nothing to the node: the non-specific tags and the core
// collection tags.
bool plain_collection_tag(const std::string& tag) {
  return tag == "?" || tag == "!" || tag == "tag:yaml.org,2002:seq" || tag == "tag:yaml.org,2002:map";
}

// yaml-cpp writes the escapes \N and \_ of double-quoted scalars as the raw
// bytes 0x85 and 0xA0 instead of their UTF-8 forms. The input is checked to
// be UTF-8, so any ill-formed byte in a scalar comes from there and stands
// for the code point of its value.
std::string repair_escapes(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    const Utf8Char ch = next_utf8(value, i);
    if (ch.ok()) {
      if (!out.empty()) out.append(value, i, ch.size);
    } else {
      if (out.empty()) out.assign(value, 0, i);
      out += static_cast<char>(0xc0 | (ch.code >> 6));
      out += static_cast<char>(0x80 | (ch.code & 0x3f));
    }
    i += ch.size;
  }
  return out.empty() ? value : out;
}

Node scalar_node(const std::string& tag, const std::string& raw, Mark mark) {
  if (tag == "?") return resolve_plain_scalar(raw, mark);
  const std::string value = repair_escapes(raw);
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::string(value, mark);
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

class TreeBuilder final : public YAML::EventHandler {
 public:
  TreeBuilder(const Positions& positions, const LoadLimits& limits) : positions_(positions), limits_(limits) {}

  std::optional<Node> take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    complete(Node::null(positions_(mark)), anchor, std::string());
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    complete(scalar_node(tag, value, positions_(mark)), anchor, value);
  }

  void OnAlias(const YAML::Mark& yaml_mark, YAML::anchor_t anchor) override {
    const Mark mark = positions_(yaml_mark);
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // The anchor names a collection that is still open: the copy would
      // contain itself, an endless nesting.
      for (const Frame& f : frames_)
        if (f.anchor == anchor) throw LoadFailure{ConfigError("recursion limit exceeded", {}, f.mark)};
      throw LoadFailure{ConfigError("unknown anchor", {}, mark)};
    }
    const Node node = it->second;
    alias_nodes_ += node.expanded_size();
    if (alias_nodes_ > limits_.max_alias_nodes) {
      throw LoadFailure{ConfigError(
          "aliases expand to more than " + std::to_string(limits_.max_alias_nodes) + " nodes", {}, mark)};
    }
    const auto levels_left = limits_.max_depth - static_cast<std::uint32_t>(frames_.size());
    if (node.height() > levels_left) {
      throw LoadFailure{ConfigError("recursion limit exceeded", {}, first_too_deep(node, levels_left).mark())};
    }
    complete(node, 0, std::nullopt);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(false, positions_(mark), tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(true, positions_(mark), tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // How a collection hangs in its parent, for the key path of errors.
  enum class Place : std::uint8_t { Root, Item, Value, UnknownValue, Key };

  struct Frame {
    bool is_map = false;
    Mark mark;
    std::string tag;  // empty: untagged
    YAML::anchor_t anchor = 0;
    Place place = Place::Root;
    std::string place_key;  // Place::Value: the key's text as written
    std::size_t place_index = 0;
    std::vector<Node> items;
    std::vector<NodeEntry> entries;
    std::optional<Node> key;          // key waiting for its value
    std::optional<std::string> key_text;  // its text when it was a scalar
    std::unordered_multimap<std::size_t, std::size_t> key_index;  // hash -> entry
  };

  void open(bool is_map, Mark mark, const std::string& tag, YAML::anchor_t anchor) {
    if (frames_.size() >= limits_.max_depth) throw LoadFailure{ConfigError("recursion limit exceeded", {}, mark)};
    Frame f;
    f.is_map = is_map;
    f.mark = mark;
    if (!plain_collection_tag(tag)) f.tag = short_tag(tag);
    f.anchor = anchor;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      if (!parent.is_map) {
        f.place = Place::Item;
        f.place_index = parent.items.size();
      } else if (!parent.key) {
        f.place = Place::Key;
      } else if (parent.key_text) {
        f.place = Place::Value;
        f.place_key = *parent.key_text;
      } else {
        f.place = Place::UnknownValue;
      }
    }
    frames_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Node node = f.is_map ? Node::mapping(std::move(f.entries), f.mark) : Node::sequence(std::move(f.items), f.mark);
    if (!f.tag.empty()) node = Node::tagged(std::move(f.tag), std::move(node), f.mark);
    complete(std::move(node), f.anchor, std::nullopt);
  }

  void complete(Node node, YAML::anchor_t anchor, std::optional<std::string> text) {
    if (anchor != 0) anchors_.insert_or_assign(anchor, node);
    if (frames_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& parent = frames_.back();
    if (!parent.is_map) {
      parent.items.push_back(std::move(node));
      return;
    }
    if (!parent.key) {
      const std::size_t h = node.hash();
      auto [it, end] = parent.key_index.equal_range(h);
      for (; it != end; ++it) {
        if (parent.entries[it->second].key == node) throw LoadFailure{error_here(duplicate_key_text(node))};
      }
      parent.key_index.emplace(h, parent.entries.size());
      parent.key = std::move(node);
      parent.key_text = std::move(text);
      return;
    }
    parent.entries.push_back(NodeEntry{std::move(*parent.key), std::move(node)});
    parent.key.reset();
    parent.key_text.reset();
  }

  // An error about the innermost open mapping, with its key path.
  ConfigError error_here(std::string reason) const {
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
    return chain.back().error(std::move(reason), frames_.back().mark);
  }

  const Positions& positions_;
  const LoadLimits& limits_;
  std::vector<Frame> frames_;
  std::unordered_map<YAML::anchor_t, Node> anchors_;
  std::optional<Node> root_;
  std::uint64_t alias_nodes_ = 0;
};

// Stops at the start of a second document.
class SecondDocumentProbe final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override { throw SecondDocument{}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

ConfigError parser_error(const YAML::Exception& e, const Positions& positions) {
  if (e.msg == YAML::ErrorMsg::UNKNOWN_ANCHOR) return ConfigError("unknown anchor", {}, positions(e.mark));
  return ConfigError(e.msg, {}, positions(e.mark));
}

}  // namespace

Decoded<Node> load_yaml(std::string_view text, const LoadLimits& limits) {
  if (auto err = check_characters(text)) return std::unexpected(std::move(*err));
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  const Positions positions(text);
  ViewBuf buf(text);
  std::istream in(&buf);
  std::optional<Node> root;
  try {
    YAML::Parser parser(in);
    TreeBuilder builder(positions, limits);
    if (parser.HandleNextDocument(builder)) root = builder.take_root();
    try {
      SecondDocumentProbe probe;
      if (parser.HandleNextDocument(probe)) throw SecondDocument{};
    } catch (const SecondDocument&) {
      throw;
    } catch (const YAML::Exception&) {
      // Whatever follows the first document is a second one, even malformed.
      throw SecondDocument{};
    }
  } catch (const LoadFailure& f) {
    return std::unexpected(f.error);
  } catch (const SecondDocument&) {
    return std::unexpected(ConfigError("deserializing from YAML containing more than one document is not supported"));
  } catch (const YAML::Exception& e) {
    return std::unexpected(parser_error(e, positions));
  } catch (const std::exception& e) {
    return std::unexpected(ConfigError(e.what()));
  }
  return root ? std::move(*root) : Node::null();
}

}  // namespace vexa::config
