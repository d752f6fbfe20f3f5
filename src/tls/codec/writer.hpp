// Writing TLS structures: everything appends to one growing byte vector,
// and a length prefix is reserved first and filled in once its body is
// written, so no body is built twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "base/buffer.hpp"
#include "base/wire.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/reader.hpp"

namespace vexa::tls::codec {

// A length prefix of 1, 2 or 3 bytes opened at the end of `out`. finish()
// stores the number of bytes appended since; it does not check the range
// (bodies are the caller's to keep within the prefix). Writers nest, each
// finished after everything inside it.
class LengthPrefixedWriter {
 public:
  LengthPrefixedWriter(base::Bytes& out, std::size_t width);
  LengthPrefixedWriter(base::Bytes& out, ListLengthKind kind) : LengthPrefixedWriter(out, prefix_width(kind)) {}

  base::Bytes& out() { return out_; }
  void finish();

 private:
  base::Bytes& out_;
  std::size_t width_;
  std::size_t at_;
};

template <WireEnum E>
void write_enum(base::Bytes& out, E value) {
  if constexpr (sizeof(E) == 1) out.push_back(code_of(value));
  else base::WireWriter(out).be16(code_of(value));
}

// A list of codes behind its prefix.
template <WireEnum E>
void write_enum_list(base::Bytes& out, ListLengthKind kind, std::span<const E> values) {
  LengthPrefixedWriter list(out, kind);
  for (const E value : values) write_enum(out, value);
  list.finish();
}

// Bytes behind a 1, 2 or 3 byte length.
void write_prefixed(base::Bytes& out, std::size_t width, base::ConstByteSpan bytes);

// A list of prefixed byte strings (ALPN names, binders, distinguished names).
void write_payload_list(base::Bytes& out, ListLengthKind kind, std::size_t item_width,
                        std::span<const base::Bytes> items);

}  // namespace vexa::tls::codec
