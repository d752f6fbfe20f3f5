#include "dns/rdata_text.hpp"

#include "dns/name_text.hpp"

#include <cstdio>
#include <optional>

namespace vexa::dns {
namespace {

// Reads the fields of one rdata in order; any field that runs past the end
// marks the reader failed, and the caller falls back to the generic form.
class Fields {
 public:
  explicit Fields(ConstBytes data) : data_(data) {}

  std::uint32_t number(std::size_t width) {
    if (failed_ || data_.size() - at_ < width) {
      failed_ = true;
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data_[at_ + i];
    at_ += width;
    return v;
  }
  void name(std::string& out) {
    if (failed_) return;
    std::string text;
    const auto end = read_name_text(data_, at_, text);
    if (!end) {
      failed_ = true;
      return;
    }
    at_ = *end;
    out += text;
  }
  // One length-prefixed character string, quoted.
  void char_string(std::string& out) {
    const std::size_t len = number(1);
    if (failed_ || data_.size() - at_ < len) {
      failed_ = true;
      return;
    }
    quoted(out, data_.subspan(at_, len));
    at_ += len;
  }
  // The rest of the data as one quoted string (CAA's value).
  void rest_quoted(std::string& out) {
    if (failed_) return;
    quoted(out, data_.subspan(at_));
    at_ = data_.size();
  }
  // The rest of the data as text bytes (CAA's tag, whose length came first).
  void raw_text(std::string& out, std::size_t len) {
    if (failed_ || data_.size() - at_ < len) {
      failed_ = true;
      return;
    }
    out.append(reinterpret_cast<const char*>(data_.data() + at_), len);
    at_ += len;
  }
  bool at_end() const { return at_ == data_.size(); }
  bool failed() const { return failed_; }
  // Every field read and nothing left over.
  bool complete() const { return !failed_ && at_end(); }

 private:
  static void quoted(std::string& out, ConstBytes bytes) {
    out.push_back('"');
    for (const std::uint8_t c : bytes) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c > 0x7E) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(c));
        out += esc;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('"');
  }

  ConstBytes data_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

std::string generic_text(ConstBytes data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\\# " + std::to_string(data.size()) + " ";
  for (const std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> typed_text(const Record& r) {
  if (const auto ip = record_ip(r)) return ip->to_string();
  Fields f(r.rdata);
  std::string out;
  switch (r.type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 12:
    case 39:  // NS MD MF CNAME MB MG MR PTR DNAME
      f.name(out);
      break;
    case 6: {  // SOA
      f.name(out);
      out.push_back(' ');
      f.name(out);
      for (int i = 0; i < 5; ++i) out += " " + std::to_string(f.number(4));
      break;
    }
    case 13:  // HINFO
      f.char_string(out);
      out.push_back(' ');
      f.char_string(out);
      break;
    case 15:  // MX
      out = std::to_string(f.number(2)) + " ";
      f.name(out);
      break;
    case 16:
    case 99:  // TXT SPF
      do {
        if (!out.empty()) out.push_back(' ');
        f.char_string(out);
      } while (!f.failed() && !f.at_end());
      break;
    case 33: {  // SRV
      const auto priority = f.number(2);
      const auto weight = f.number(2);
      const auto port = f.number(2);
      out = std::to_string(priority) + " " + std::to_string(weight) + " " + std::to_string(port) + " ";
      f.name(out);
      break;
    }
    case 257: {  // CAA
      const auto flags = f.number(1);
      const auto tag_len = f.number(1);
      out = std::to_string(flags) + " ";
      f.raw_text(out, tag_len);
      out.push_back(' ');
      f.rest_quoted(out);
      break;
    }
    default: return std::nullopt;
  }
  if (!f.complete()) return std::nullopt;
  return out;
}

}  // namespace

std::string rdata_text(const Record& record) {
  if (record.type == 0) return {};
  if (record.rdata.empty()) return "UPDATE";
  if (auto text = typed_text(record)) return std::move(*text);
  return generic_text(record.rdata);
}

}  // namespace vexa::dns
