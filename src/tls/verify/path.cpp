/*
 * Runs OpenSSL's path validation with a callback that forgives some of its failures and adds
 * checks of its own. verify_chain checks the end entity's dates, loads the peer's intermediates
 * and the matching anchors into a store context, and starts X509_verify_cert, which calls
 * verify_callback on failures and on certificates that passed. The callback reaches its PathState
 * through the context's application data, and a failure recorded there is reported ahead of the
 * library's error code. verify_name is separate from that run and only matches a name against the
 * certificate.
 */
#include "tls/verify/path.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "tls/verify/x509.hpp"

namespace vexa::tls::verify {

namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

// Owns the certificates as well as the stack, so whoever pushes one must give up its own
// ownership.
struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

// Frees the stack alone: the CRLs on it are borrowed from the request's RevocationSettings.
struct CrlStackFree {
  void operator()(STACK_OF(X509_CRL) * stack) const { sk_X509_CRL_free(stack); }
};

// Failures of the anchors that the engine does not hold against them.
constexpr int kAnchorExempt[] = {
    X509_V_ERR_CERT_HAS_EXPIRED,
    X509_V_ERR_CERT_NOT_YET_VALID,
    X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD,
    X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD,
    X509_V_ERR_INVALID_CA,
    X509_V_ERR_PATH_LENGTH_EXCEEDED,
    X509_V_ERR_INVALID_PURPOSE,
    X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION,
    X509_V_ERR_INVALID_EXTENSION,
};

// What the verify callback needs and what it found; reached through the
// context's application data.
struct PathState {
  const ChainRequest* request;
  int signature_checks = 0;
  std::optional<PathFailure> failure;

  // Keeps the first failure, gives the library a matching error code, and returns the 0 with which
  // the callback stops verification.
  int fail(X509_STORE_CTX* ctx, PathFailure f, int library_code) {
    if (!failure) failure = std::move(f);
    X509_STORE_CTX_set_error(ctx, library_code);
    return 0;
  }
};

// The top of a chain of two or more: with three certificates, depth 2. A chain of one has no
// anchor in this sense, so a directly trusted end entity still goes through own_checks.
bool is_anchor(X509_STORE_CTX* ctx, int depth) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  return chain != nullptr && depth > 0 && depth == sk_X509_num(chain) - 1;
}

// Unreadable dates, or a period that starts after it ends, take precedence over the given code.
// Otherwise the failure carries the bound that was crossed.
PathFailure time_failure(int code, X509* cert, codec::UnixSeconds now) {
  const auto not_before = x509::unix_seconds(X509_get0_notBefore(cert));
  const auto not_after = x509::unix_seconds(X509_get0_notAfter(cert));
  if (!not_before || !not_after) return PathCode::MalformedDerTime;
  if (*not_before > *not_after) return PathCode::InvalidCertValidity;
  PathFailure failure(code);
  failure.time = now;
  failure.limit = code == X509_V_ERR_CERT_HAS_EXPIRED ? *not_after : *not_before;
  return failure;
}

// The library's failure, with the context its message shows; 1 when the
// engine lets it pass after all.
int library_failure(X509_STORE_CTX* ctx, PathState& state, int code) {
  const codec::UnixSeconds now = state.request->now;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  PathFailure failure(code);
  if ((code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID) && cert != nullptr) {
    // time_failure may replace the code, so the test below reads failure.code and lets no
    // malformed or inverted period through. With now and notAfter both 1000 the certificate
    // passes; at 1001 it is refused.
    failure = time_failure(code, cert, now);
    // The library counts notAfter itself as past; the engine does not.
    if (failure.code == X509_V_ERR_CERT_HAS_EXPIRED && failure.time <= failure.limit) return 1;
  } else if (code == X509_V_ERR_CRL_HAS_EXPIRED) {
    X509_CRL* crl = X509_STORE_CTX_get0_current_crl(ctx);
    failure.time = now;
    if (crl != nullptr) failure.limit = x509::unix_seconds(X509_CRL_get0_nextUpdate(crl)).value_or(0);
  }
  return state.fail(ctx, std::move(failure), code);
}

// The engine's own checks of one certificate below the anchor, once the
// library has passed it.
int own_checks(X509_STORE_CTX* ctx, PathState& state, int depth) {
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  if (cert == nullptr || chain == nullptr) return 0;
  const ChainRequest& request = *state.request;

  // Only depth 0 is tested, since the certificates above it have to be CAs.
  if (depth == 0 && (X509_get_extension_flags(cert) & EXFLAG_CA) != 0) {
    return state.fail(ctx, PathCode::CaUsedAsEndEntity, X509_V_ERR_INVALID_NON_CA);
  }
  // No value means there is nothing to restrict and skips the check, while a list that is present
  // but empty is refused.
  if (const auto purposes = x509::key_purposes(cert)) {
    if (purposes->empty()) return state.fail(ctx, PathCode::EmptyEku, X509_V_ERR_INVALID_EXTENSION);
    const bool found =
        std::ranges::any_of(*purposes, [&](const codec::KeyPurpose& p) { return p.kind == request.purpose; });
    if (!found) {
      PathFailure failure(PathCode::RequiredEkuNotFound);
      failure.required_purpose = {request.purpose, {}};
      failure.presented_purposes = *purposes;
      return state.fail(ctx, std::move(failure), X509_V_ERR_INVALID_PURPOSE);
    }
  }

  // The certificate's signature, by the issuer's key: one of the
  // algorithms must name both identifiers (a certificate the anchor is
  // itself signed nothing here).
  const int issuer_at = depth + 1 < sk_X509_num(chain) ? depth + 1 : depth;
  // Reached only by a chain of one, because verify_callback returns early for an anchor above
  // depth 0: 0 + 1 is not below 1, so issuer_at stays 0.
  if (issuer_at == depth) return 1;
  // The 100th check still passes; the 101st is refused.
  if (++state.signature_checks > kMaxSignatureChecks) {
    return state.fail(ctx, PathCode::MaximumSignatureChecksExceeded, X509_V_ERR_UNSPECIFIED);
  }
  const X509_ALGOR* signature_alg = nullptr;
  X509_get0_signature(nullptr, &signature_alg, cert);
  const base::Bytes signature_id = x509::algorithm_contents(signature_alg);
  const x509::SubjectKey issuer_key = x509::subject_key(sk_X509_value(chain, issuer_at));
  bool signature_known = false;
  // Entries may share a signature identifier and differ in the key's, so a key mismatch moves on
  // to the next entry. The first entry that matches both decides: a key outside its bounds fails
  // without trying the others.
  for (const VerificationAlgorithm* alg : request.algorithms) {
    if (!std::ranges::equal(alg->signature_alg_id, signature_id)) continue;
    signature_known = true;
    if (!std::ranges::equal(alg->public_key_alg_id, issuer_key.algorithm)) continue;
    // The library has checked the signature itself; what the algorithm adds
    // is its bounds on the key.
    if (alg->max_modulus_bits != 0) {
      EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(chain, issuer_at));
      // A key that cannot be decoded counts as 0 bits and falls below any positive minimum. Both
      // bounds are inclusive: with 2048 and 8192, a key of 2048 bits passes and one of 2047 does
      // not.
      const int bits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
      if (bits < static_cast<int>(alg->min_modulus_bits) || bits > static_cast<int>(alg->max_modulus_bits)) {
        return state.fail(ctx, PathCode::InvalidSignatureForPublicKey, X509_V_ERR_CERT_SIGNATURE_FAILURE);
      }
    }
    return 1;
  }
  // Tells a signature algorithm that no entry names from one that is named, but not with this
  // issuer's key. The supported list is filled in only for the former.
  PathFailure failure(signature_known ? PathCode::SignatureAlgorithmForKey : PathCode::UnsupportedSignatureAlgorithm);
  failure.signature_algorithm_id = signature_id;
  failure.public_key_algorithm_id = issuer_key.algorithm;
  if (!signature_known) {
    for (const VerificationAlgorithm* alg : request.algorithms) {
      failure.supported_algorithms.emplace_back(alg->signature_alg_id.begin(), alg->signature_alg_id.end());
    }
  }
  return state.fail(ctx, std::move(failure), X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM);
}

// Returning 1 lets the library carry on, even after a failure; returning 0 ends verification. A
// certificate the library passed can therefore still be refused by own_checks.
int verify_callback(int ok, X509_STORE_CTX* ctx) {
  auto* state = static_cast<PathState*>(X509_STORE_CTX_get_app_data(ctx));
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (ok == 0) {
    const int code = X509_STORE_CTX_get_error(ctx);
    // Our own failure, already recorded, comes back through here.
    if (state->failure) return 0;
    // The exempt list has no code for a missing issuer, so the last certificate of a chain that
    // reaches no anchor is not excused here.
    if (is_anchor(ctx, depth) && std::ranges::find(kAnchorExempt, code) != std::end(kAnchorExempt)) return 1;
    if (const RevocationSettings* revocation = state->request->revocation) {
      // Under Deny, or with expiration enforced, the code falls through to library_failure and is
      // refused.
      if (code == X509_V_ERR_UNABLE_TO_GET_CRL && revocation->unknown_status == UnknownStatusPolicy::Allow) return 1;
      if (code == X509_V_ERR_CRL_HAS_EXPIRED && revocation->expiration == ExpirationPolicy::Ignore) return 1;
    }
    return library_failure(ctx, *state, code);
  }
  if (is_anchor(ctx, depth)) return 1;
  return own_checks(ctx, *state, depth);
}

}  // namespace

// The anchors that may take part in a path of these certificates: those
// whose subject is the issuer (or the subject) of one of them.
std::unique_ptr<STACK_OF(X509), CertStackFree> candidate_anchors(const RootCertStore& roots, X509* end_entity,
                                                                 STACK_OF(X509) * intermediates) {
  // The end entity's own subject is included because it may itself be an anchor. For intermediates
  // the issuers are enough: one that is an anchor on the path is already named as the issuer of
  // the certificate below it.
  std::vector<unsigned long> names{x509::name_hash(X509_get_subject_name(end_entity)),
                                   x509::name_hash(X509_get_issuer_name(end_entity))};
  for (int i = 0; i < sk_X509_num(intermediates); ++i) {
    names.push_back(x509::name_hash(X509_get_issuer_name(sk_X509_value(intermediates, i))));
  }
  std::unique_ptr<STACK_OF(X509), CertStackFree> trusted(sk_X509_new_null());
  const std::vector<TrustAnchor>& anchors = roots.roots();
  for (std::size_t i = 0; trusted && i < anchors.size(); ++i) {
    // The hash only narrows the set; the library still matches issuer and subject itself, so a
    // collision costs one extra candidate.
    if (std::ranges::find(names, anchors[i].subject_hash) == names.end()) continue;
    auto cert = roots.anchor_certificate(i);
    // Released only after a successful push, so that exactly one owner frees the certificate.
    if (cert && sk_X509_push(trusted.get(), cert.get()) > 0) cert.release();
  }
  return trusted;
}

// The end entity's validity period, checked before the path: its own dates
// are what a refusal names, whatever the library meets first on its way
// down from the anchor.
std::optional<PathFailure> end_entity_dates(X509* cert, codec::UnixSeconds now) {
  const auto not_before = x509::unix_seconds(X509_get0_notBefore(cert));
  const auto not_after = x509::unix_seconds(X509_get0_notAfter(cert));
  if (!not_before || !not_after) return PathFailure(PathCode::MalformedDerTime);
  // Both bounds are inclusive. An inverted period always fails one of these two tests, whatever
  // the time, and time_failure then reports it as InvalidCertValidity: with a start of 200, an end
  // of 100 and now at 150, the first test catches it.
  if (now > *not_after) return time_failure(X509_V_ERR_CERT_HAS_EXPIRED, cert, now);
  if (now < *not_before) return time_failure(X509_V_ERR_CERT_NOT_YET_VALID, cert, now);
  return std::nullopt;
}

codec::TlsResult<> verify_chain(const ChainRequest& request) {
  // Comes before the test for roots, so an expired end entity is reported as expired even when
  // there are no anchors.
  if (auto dates = end_entity_dates(request.end_entity, request.now)) return std::unexpected(pki_error(*dates));
  if (request.roots == nullptr || request.roots->empty()) {
    return std::unexpected(pki_error(PathFailure(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)));
  }
  std::unique_ptr<STACK_OF(X509), CertStackFree> untrusted(sk_X509_new_null());
  if (!untrusted) return std::unexpected(codec::TlsError::general("out of memory"));
  for (const base::Bytes& der : request.intermediates) {
    auto cert = x509::parse_certificate(der);
    // One intermediate that does not parse refuses the whole request, even if no path would need
    // it.
    if (!cert) return std::unexpected(pki_error(cert.error()));
    if (sk_X509_push(untrusted.get(), cert->get()) > 0) cert->release();
  }
  auto trusted = candidate_anchors(*request.roots, request.end_entity, untrusted.get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || !trusted || X509_STORE_CTX_init(ctx.get(), nullptr, request.end_entity, untrusted.get()) != 1) {
    return std::unexpected(codec::TlsError::general("certificate verification could not start"));
  }
  // The context borrows this stack, as it does the CRLs and the state set below, so all of them
  // must outlive X509_verify_cert.
  X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_auth_level(param, 0);
  // Counts only the certificates in between: with 6, the longest chain is the end entity, six
  // intermediates and the anchor, eight in all.
  X509_VERIFY_PARAM_set_depth(param, kMaxIntermediates);
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(request.now));
  // Lets a path end at any certificate in the trusted stack, so an anchor need not be self-signed.
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
  std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree> crls;
  // Settings with an empty CRL list turn on no revocation checking, whatever their unknown_status.
  if (request.revocation != nullptr && !request.revocation->crls.empty()) {
    crls.reset(sk_X509_CRL_new_null());
    for (X509_CRL* crl : request.revocation->crls) sk_X509_CRL_push(crls.get(), crl);
    X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
    flags |= X509_V_FLAG_CRL_CHECK;
    if (request.revocation->depth == RevocationCheckDepth::Chain) flags |= X509_V_FLAG_CRL_CHECK_ALL;
  }
  // Adds to the flags already set, so the one by which set_time makes the library use the given
  // time stays on.
  X509_VERIFY_PARAM_set_flags(param, flags);
  PathState state{&request, 0, std::nullopt};
  X509_STORE_CTX_set_app_data(ctx.get(), &state);
  X509_STORE_CTX_set_verify_cb(ctx.get(), verify_callback);
  // The return value decides, not the context's error code, which can still hold a failure the
  // callback let pass.
  if (X509_verify_cert(ctx.get()) == 1 && !state.failure) return {};
  if (state.failure) return std::unexpected(pki_error(std::move(*state.failure)));
  return std::unexpected(pki_error(PathFailure(X509_STORE_CTX_get_error(ctx.get()))));
}

codec::TlsResult<> verify_name(X509* end_entity, const codec::ServerName& name) {
  bool valid = false;
  if (const std::string* dns = name.dns_name()) {
    // Compared with 1 because the library returns 0 for a mismatch and negative values for errors;
    // both count as no match.
    valid = X509_check_host(end_entity, dns->data(), dns->size(),
                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  } else {
    const base::IpAddr& ip = *name.ip();
    // The library tells the address families apart by length, 4 or 16 bytes, so each is passed in
    // its own form.
    if (ip.is_v4()) {
      const auto bytes = ip.v4_bytes();
      valid = X509_check_ip(end_entity, bytes.data(), bytes.size(), 0) == 1;
    } else {
      valid = X509_check_ip(end_entity, ip.v6_bytes().data(), ip.v6_bytes().size(), 0) == 1;
    }
  }
  if (valid) return {};
  PathFailure failure(PathCode::CertNotValidForName);
  failure.expected_name = name.text();
  failure.presented_names = x509::presented_names(end_entity);
  return std::unexpected(pki_error(std::move(failure)));
}

}  // namespace vexa::tls::verify
