// Building the verifiers, the client-certificate side, the path budgets
// and the translation of the path library's failures.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <chrono>

#include "tls/verify/made_certs.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/pki_error.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::verify {
namespace {

using testing::make_cert;
using testing::make_crl;
using testing::end_entity;
using testing::outcome;
using testing::p256_key;
using testing::store_of;

// Seconds of the wall clock since the UNIX epoch, the scale on which certificates state their
// validity. A steady clock wouldn't do, as its starting point is arbitrary.
codec::UnixSeconds now() {
  return static_cast<codec::UnixSeconds>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(VerifierSetup, Builders) {
  // One key signs everything in this test, so the certificates differ by their names and not by
  // who signed them.
  const auto key = p256_key();
  const base::Bytes root = make_cert(key.get(), "root", key.get(), "root", "critical,CA:TRUE");
  const base::Bytes other = make_cert(key.get(), "other", key.get(), "other", "critical,CA:TRUE", nullptr, 2);
  const base::Bytes crl = make_crl(key.get(), "root");
  // Ten bytes short, so the length in the outer DER header runs past the end of the data and the
  // list can't be parsed.
  const base::Bytes cut(crl.begin(), crl.end() - 10);
  const auto supported = default_supported_algorithms();

  auto empty = WebPkiServerVerifierBuilder{std::make_shared<RootCertStore>(), supported, {{cut}}}.build();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no root trust anchors were provided") << "before any list is read";
  // The good list comes first: one unreadable list fails the whole build, even after another was
  // read.
  auto bad_list = WebPkiServerVerifierBuilder{store_of({&root}), supported, {{crl, cut}}}.build();
  ASSERT_FALSE(bad_list);
  EXPECT_EQ(bad_list.error().message(), "provided CRL could not be parsed: ParseError");
  // Only the list itself is given, so the debug text below shows the defaults: the whole chain is
  // checked, an unknown status is denied, and the expiry of a list is ignored.
  auto built = WebPkiServerVerifierBuilder{store_of({&root}), supported, {{crl}}}.build();
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->debug().rfind("WebPkiServerVerifier { roots: RootCertStore { roots: \"(1 roots)\" }, crls: [..], "
                                    "revocation_check_depth: Chain, unknown_revocation_policy: Deny, "
                                    "revocation_expiration_policy: Ignore, supported: WebPkiSupportedAlgorithms",
                                    0),
            0u)
      << (*built)->debug();
  EXPECT_EQ((*built)->supported_verify_schemes(), supported.schemes());
  // The server side has no subjects to hint at; the client verifier below takes its hints from its
  // roots.
  EXPECT_FALSE((*built)->root_hint_subjects());

  auto client_empty = WebPkiClientVerifierBuilder{std::make_shared<RootCertStore>(), supported}.build();
  ASSERT_FALSE(client_empty);
  EXPECT_EQ(client_empty.error().message(), "no root trust anchors were provided");
  // With no policy named, a client certificate is both asked for and required.
  auto deny = WebPkiClientVerifierBuilder{store_of({&root, &other}), supported}.build();
  ASSERT_TRUE(deny);
  EXPECT_TRUE((*deny)->offer_client_auth());
  EXPECT_TRUE((*deny)->client_auth_mandatory());
  const auto hints = (*deny)->root_hint_subjects();
  ASSERT_EQ(hints.size(), 2u);
  // The hints follow the order of the store; a second store built from the same roots must give
  // the same list.
  EXPECT_EQ(hints, store_of({&root, &other})->subjects());
  // Allow still asks for a certificate but accepts a client that sends none. The {} leaves the
  // member before the policy at its default.
  auto allow = WebPkiClientVerifierBuilder{store_of({&root}), supported, {}, AnonymousPolicy::Allow}.build();
  ASSERT_TRUE(allow);
  EXPECT_TRUE((*allow)->offer_client_auth());
  EXPECT_FALSE((*allow)->client_auth_mandatory());

  const NoClientAuth none;
  EXPECT_FALSE(none.offer_client_auth());
  EXPECT_FALSE(none.client_auth_mandatory());
  EXPECT_EQ(none.debug(), "NoClientAuth");
}

TEST(VerifierSetup, RevocationListsWithTheChain) {
  const auto key = p256_key();
  const base::Bytes root = make_cert(key.get(), "root", key.get(), "root", "critical,CA:TRUE");
  // Issued under the name and key of the root, so a list signed by the root can speak for it.
  const base::Bytes leaf = make_cert(key.get(), "leaf", key.get(), "root", "CA:FALSE", "DNS:example.com", 7);
  const auto name = *codec::parse_server_name("example.com");
  // An empty list of the root covers the leaf: it is not revoked.
  auto covered = WebPkiServerVerifierBuilder{store_of({&root}),
                                             default_supported_algorithms(),
                                             {{make_crl(key.get(), "root")}, RevocationCheckDepth::EndEntity}}
                     .build();
  // The depth is EndEntity, so only the leaf needs a known status.
  ASSERT_TRUE(covered);
  EXPECT_EQ(outcome((*covered)->verify_server_cert(end_entity(leaf), {}, name, {}, now())), "ok");
  // A list of another issuer leaves the status unknown.
  const auto other_key = p256_key();
  // Signed with another key and under another name, so it says nothing about the leaf.
  const base::Bytes other_list = make_crl(other_key.get(), "other");
  auto deny =
      WebPkiServerVerifierBuilder{
          store_of({&root}), default_supported_algorithms(), {{other_list}, RevocationCheckDepth::EndEntity}}
          .build();
  ASSERT_TRUE(deny);
  EXPECT_EQ(outcome((*deny)->verify_server_cert(end_entity(leaf), {}, name, {}, now())),
            "invalid peer certificate: UnknownRevocationStatus");
  // Same list and same depth as `deny`. Only the policy for an unknown status differs, so the
  // change from an error to "ok" comes from it alone.
  auto allow = WebPkiServerVerifierBuilder{store_of({&root}),
                                           default_supported_algorithms(),
                                           {{other_list}, RevocationCheckDepth::EndEntity, UnknownStatusPolicy::Allow}}
                   .build();
  ASSERT_TRUE(allow);
  EXPECT_EQ(outcome((*allow)->verify_server_cert(end_entity(leaf), {}, name, {}, now())), "ok");
}

TEST(VerifierSetup, ClientCertificates) {
  const auto key = p256_key();
  const base::Bytes root = make_cert(key.get(), "root", key.get(), "root", "critical,CA:TRUE");
  const base::Bytes client = make_cert(key.get(), "client", key.get(), "root", "CA:FALSE", "DNS:client", 3);
  // Built without revocation lists, so the verdicts below rest on the path to the root alone.
  auto verifier = WebPkiClientVerifierBuilder{store_of({&root}), default_supported_algorithms()}.build();
  ASSERT_TRUE(verifier);
  EXPECT_EQ(outcome((*verifier)->verify_client_cert(end_entity(client), {}, now())), "ok")
      << "no usages named: any purpose";
  const auto other_key = p256_key();
  // Its own issuer and not in the store. The signature is in order, but no path leads from it to
  // an anchor, hence UnknownIssuer.
  const base::Bytes stranger =
      make_cert(other_key.get(), "stranger", other_key.get(), "stranger", "CA:FALSE", nullptr, 4);
  EXPECT_EQ(outcome((*verifier)->verify_client_cert(end_entity(stranger), {}, now())),
            "invalid peer certificate: UnknownIssuer");
}

// A 64 KiB chain of intermediates ending at a real anchor: refused as a
// path too long, at once, whatever the number of certificates.
TEST(VerifierSetup, HostileChainIsCheap) {
  // All certificates share one key and each name leads to the next, so every link would hold and
  // only the length of the path is left as a reason to refuse.
  const auto key = p256_key();
  const base::Bytes root = make_cert(key.get(), "root", key.get(), "root", "critical,CA:TRUE");
  std::vector<base::Bytes> chain;
  std::size_t bytes = 0;
  // Certificate i is "ca-i", issued by "ca-(i+1)". The loop ends once the sum reaches 65536 bytes
  // and keeps the certificate that crosses it: at 400 bytes each that would be 164 of them, 65600
  // bytes. The last one names an issuer that doesn't exist, which is why it is made again below.
  for (int i = 1; bytes < 64 * 1024; ++i) {
    const std::string issuer = "ca-" + std::to_string(i + 1);
    chain.push_back(make_cert(key.get(), "ca-" + std::to_string(i), key.get(), issuer, "critical,CA:TRUE", nullptr, i));
    bytes += chain.back().size();
  }
  // The last one is issued by the anchor.
  chain.back() = make_cert(key.get(), "ca-" + std::to_string(chain.size()), key.get(), "root", "critical,CA:TRUE",
                           nullptr, 100000);
  // Hangs from "ca-1", the first in the chain, so the path runs through the list in order.
  const base::Bytes leaf = make_cert(key.get(), "leaf", key.get(), "ca-1", "CA:FALSE", "DNS:example.com", 99);
  auto verifier = WebPkiServerVerifier::from_roots(store_of({&root}), default_supported_algorithms());
  // A steady clock, so that a change of the system time during the run can't falsify the
  // measurement. The time includes parsing the leaf and the server name.
  const auto start = std::chrono::steady_clock::now();
  const std::string verdict = outcome(
      verifier->verify_server_cert(end_entity(leaf), chain, *codec::parse_server_name("example.com"), {}, now()));
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(verdict, "invalid peer certificate: Other(OtherError(certificate chain too long))")
      << chain.size() << " certificates";
  // A coarse bound: it catches work that grows out of hand with the chain, not a slow machine.
  EXPECT_LT(spent, std::chrono::seconds(20));

  // Within the depth the same kind of chain verifies.
  const std::vector<base::Bytes> short_chain{
      make_cert(key.get(), "ca-1", key.get(), "ca-2", "critical,CA:TRUE", nullptr, 201),
      make_cert(key.get(), "ca-2", key.get(), "root", "critical,CA:TRUE", nullptr, 202)};
  // The leaf from above fits this chain as well, because its "ca-1" has the same name and key. The
  // length is what separates the two verdicts.
  EXPECT_EQ(outcome(verifier->verify_server_cert(end_entity(leaf), short_chain,
                                                 *codec::parse_server_name("example.com"), {}, now())),
            "ok");
}

TEST(PkiError, LibraryFailuresByKind) {
  struct Case {
    PathFailure failure;
    std::string want;
  };
  // A failure carries either an X509_V_ERR code of OpenSSL or a PathCode. The message gives the
  // distance between the two times: 1700000000 - 1699999900 = 100 seconds.
  PathFailure expired(X509_V_ERR_CERT_HAS_EXPIRED);
  expired.time = 1700000000;
  expired.limit = 1699999900;
  // Here the time lies before the limit, 10 against 20. The distance stops at 0 and neither turns
  // negative nor wraps around.
  PathFailure crl_expired(X509_V_ERR_CRL_HAS_EXPIRED);
  crl_expired.time = 10;
  crl_expired.limit = 20;
  PathFailure names(PathCode::CertNotValidForName);
  names.expected_name = "x";
  // Three names show both separators of the list: a comma between the earlier ones and "or" before
  // the last.
  names.presented_names = {"a", "b", "c"};
  // Several codes can share one error, as the two for a missing issuer and a self-signed
  // certificate in the chain do. Failures of a list's signature or of its issuer's key usage are
  // reported against the list, not the peer's certificate. Codes without an error of their own end
  // up in Other with a text.
  const Case cases[] = {
      {expired,
       "invalid peer certificate: certificate expired: verification time 1700000000 (UNIX), but certificate "
       "is not valid after 1699999900 (100 seconds ago)"},
      {crl_expired,
       "invalid peer certificate: certificate revocation list expired: verification time 10 (UNIX), but "
       "CRL is not valid after 20 (0 seconds ago)"},
      {names,
       "invalid peer certificate: certificate not valid for name \"x\"; certificate is only valid for a, b or c"},
      {PathFailure(PathCode::MalformedDer), "invalid peer certificate: BadEncoding"},
      {PathFailure(PathCode::TrailingData), "invalid peer certificate: BadEncoding"},
      {PathFailure(PathCode::InvalidCertValidity), "invalid peer certificate: Expired"},
      {PathFailure(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY), "invalid peer certificate: UnknownIssuer"},
      {PathFailure(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN), "invalid peer certificate: UnknownIssuer"},
      {PathFailure(X509_V_ERR_CERT_REVOKED), "invalid peer certificate: Revoked"},
      {PathFailure(X509_V_ERR_CERT_SIGNATURE_FAILURE), "invalid peer certificate: BadSignature"},
      {PathFailure(X509_V_ERR_CRL_SIGNATURE_FAILURE), "invalid certificate revocation list: BadSignature"},
      {PathFailure(X509_V_ERR_KEYUSAGE_NO_CRL_SIGN), "invalid certificate revocation list: IssuerInvalidForCrl"},
      {PathFailure(X509_V_ERR_PATH_LENGTH_EXCEEDED),
       "invalid peer certificate: Other(OtherError(path length constraint exceeded))"},
      {PathFailure(PathCode::MaximumSignatureChecksExceeded),
       "invalid peer certificate: Other(OtherError(MaximumSignatureChecksExceeded))"},
  };
  // The code is printed with a mismatch, since several cases expect the same text.
  for (const Case& c : cases) EXPECT_EQ(pki_error(c.failure).message(), c.want) << c.failure.code;
  // Trailing data: a bad encoding of a certificate, but no parse error of a list.
  EXPECT_EQ(revocation_list_error(PathCode::TrailingData).debug(), "Other(OtherError(TrailingData))");
  // The same code is BadEncoding in the table above, where it concerns a certificate. ParseError
  // is also what the cut list gives in the Builders test.
  EXPECT_EQ(revocation_list_error(PathCode::MalformedDer).debug(), "ParseError");
}

}  // namespace
}  // namespace vexa::tls::verify
