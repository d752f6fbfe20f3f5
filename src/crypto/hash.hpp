// Running hashes whose state can be copied: a TLS transcript is hashed at
// several points while it grows, and each point must cost a copy of the
// state, not a second pass over the messages.
#pragma once

#include <memory>
#include <optional>

#include "base/buffer.hpp"
#include "crypto/digest.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace vexa::crypto {

class HashContext {
 public:
  // None when the library lacks the digest.
  static std::optional<HashContext> create(Digest digest);

  Digest digest() const { return digest_; }
  void update(base::ConstByteSpan data);
  // An independent context that has absorbed the same bytes.
  HashContext fork() const;
  // The digest of what was absorbed into `out` (the digest's length); this
  // context carries on unchanged.
  void fork_finish(base::ByteSpan out) const;
  // The digest into `out`; the context is spent and may only be dropped.
  void finish(base::ByteSpan out);

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  HashContext(Digest digest, evp_md_ctx_st* ctx) : digest_(digest), ctx_(ctx) {}

  Digest digest_;
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The digest of `data` in one call into `out` (the digest's length); false
// when the library lacks it or `out` has another length.
bool hash(Digest digest, base::ConstByteSpan data, base::ByteSpan out);

}  // namespace vexa::crypto
