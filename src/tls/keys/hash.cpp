/*
 * Puts the crypto library's digests behind the Hash and HashContext interfaces. A Hash holds just
 * a digest choice and either hashes in one call or starts a context that carries the running
 * state. Results are written into a SecretBlock sized from the digest, 32 bytes for SHA-256 and 48
 * for SHA-384. A library failure when starting a context or hashing in one call aborts the
 * process, so callers get no error to handle.
 */
#include "tls/keys/hash.hpp"

#include <cstdlib>

#include "crypto/fips.hpp"
#include "crypto/hash.hpp"

namespace vexa::tls::keys {

namespace {

class LibHashContext final : public HashContext {
 public:
  explicit LibHashContext(crypto::HashContext ctx) : ctx_(std::move(ctx)) {}

  // Being const, this leaves ctx_ open to further updates, so a running transcript can be hashed
  // at several points.
  SecretBlock fork_finish() const override {
    SecretBlock out(crypto::digest_len(ctx_.digest()));
    ctx_.fork_finish(out.bytes());
    return out;
  }
  std::unique_ptr<HashContext> fork() const override { return std::make_unique<LibHashContext>(ctx_.fork()); }
  SecretBlock finish() override {
    SecretBlock out(crypto::digest_len(ctx_.digest()));
    ctx_.finish(out.bytes());
    return out;
  }
  void update(base::ConstByteSpan data) override { ctx_.update(data); }

 private:
  crypto::HashContext ctx_;
};

class LibHash final : public Hash {
 public:
  constexpr explicit LibHash(crypto::Digest digest) : digest_(digest) {}

  // The digests the suites name are built into the library; without them
  // nothing of TLS could work.
  std::unique_ptr<HashContext> start() const override {
    auto ctx = crypto::HashContext::create(digest_);
    if (!ctx) std::abort();
    return std::make_unique<LibHashContext>(std::move(*ctx));
  }
  SecretBlock hash(base::ConstByteSpan data) const override {
    SecretBlock out(output_len());
    if (!crypto::hash(digest_, data, out.bytes())) std::abort();
    return out;
  }
  std::size_t output_len() const override { return crypto::digest_len(digest_); }
  crypto::Digest digest() const override { return digest_; }
  bool fips() const override { return crypto::fips_mode(); }

 private:
  crypto::Digest digest_;
};

// These hold nothing that changes after construction, so the accessors below can hand out
// references to the same two objects for the whole run.
const LibHash kSha256(crypto::Digest::Sha256);
const LibHash kSha384(crypto::Digest::Sha384);

}  // namespace

const Hash& sha256_hash() { return kSha256; }
const Hash& sha384_hash() { return kSha384; }

}  // namespace vexa::tls::keys
