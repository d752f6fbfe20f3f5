/*
 * Wraps OpenSSL's EVP digests as a running, copyable context and a one-shot function. Both find
 * the algorithm in a shared table indexed by the enum value, where null means unavailable.
 * Creation reports failure to the caller; after that, a failing call aborts.
 */
#include "crypto/hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "crypto/evp_algorithms.hpp"

namespace vexa::crypto {

namespace {

// The library fails these calls only when out of memory, which ends the
// process anyway; a digest result that cannot be had is not an answer.
void check_md(int rc) {
  if (rc != 1) std::abort();
}

}  // namespace

std::optional<HashContext> HashContext::create(Digest digest) {
  const EVP_MD* md = detail::evp_algorithms().md[static_cast<std::size_t>(digest)];
  if (md == nullptr) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    // Freeing null is a no-op, so this branch serves a failed allocation and a failed init alike.
    EVP_MD_CTX_free(ctx);
    return std::nullopt;
  }
  return HashContext(digest, ctx);
}

void HashContext::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

void HashContext::update(base::ConstByteSpan data) {
  if (!data.empty()) check_md(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()));
}

HashContext HashContext::fork() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) std::abort();
  check_md(EVP_MD_CTX_copy_ex(copy, ctx_.get()));
  return HashContext(digest_, copy);
}

void HashContext::fork_finish(base::ByteSpan out) const {
  // Finalizing spends only the copy, which frees itself on return.
  HashContext copy = fork();
  copy.finish(out);
}

void HashContext::finish(base::ByteSpan out) {
  // EVP_DigestFinal_ex is not told the buffer's size, so a short span would be overrun.
  if (out.size() != digest_len(digest_)) std::abort();
  unsigned int len = 0;
  check_md(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len));
}

bool hash(Digest digest, base::ConstByteSpan data, base::ByteSpan out) {
  const EVP_MD* md = detail::evp_algorithms().md[static_cast<std::size_t>(digest)];
  if (md == nullptr || out.size() != digest_len(digest)) return false;
  unsigned int len = 0;
  // Gives empty input a non-null pointer; the length stays 0, so this byte is not hashed.
  static const std::uint8_t kNoBytes = 0;
  return EVP_Digest(data.empty() ? &kNoBytes : data.data(), data.size(), out.data(), &len, md, nullptr) == 1;
}

}  // namespace vexa::crypto
