// The suites' transcript and key-schedule hashes, SHA-256 and SHA-384, as
// objects a suite points at; results come in fixed SecretBlocks.
#pragma once

#include <cstddef>
#include <memory>

#include "base/buffer.hpp"
#include "crypto/digest.hpp"
#include "tls/keys/secret_block.hpp"

namespace vexa::tls::keys {

class HashContext {
 public:
  virtual ~HashContext() = default;
  // The hash of what was absorbed so far; the context carries on.
  virtual SecretBlock fork_finish() const = 0;
  virtual std::unique_ptr<HashContext> fork() const = 0;
  // The hash of all that was absorbed; the context is spent.
  virtual SecretBlock finish() = 0;
  virtual void update(base::ConstByteSpan data) = 0;
};

class Hash {
 public:
  virtual ~Hash() = default;
  virtual std::unique_ptr<HashContext> start() const = 0;
  virtual SecretBlock hash(base::ConstByteSpan data) const = 0;
  virtual std::size_t output_len() const = 0;
  virtual crypto::Digest digest() const = 0;
  virtual bool fips() const = 0;
};

const Hash& sha256_hash();
const Hash& sha384_hash();

}  // namespace vexa::tls::keys
