/*
 * Makes what the TLS outbound tests run against: certificates from the openssl command, child
 * processes that serve TLS with them, and a single dial through a proxy entry. The certificates
 * are made on first use and shared by the whole process, while each front owns its port, its log
 * directory and its child. A front is handed out only after its port answers, so a test can dial
 * it at once. Missing tools and failed starts come back as null, which lets a test skip.
 */
#include "interop/tls_outbound_peers.hpp"

#include "hub/parse_proxy.hpp"
#include "support/config_nodes.hpp"
#include "support/nginx_peer.hpp"

namespace vexa::testing {

namespace {

using namespace std::chrono_literals;
using tls::verify::testing::IssueOptions;
using tls::verify::testing::KeyKind;
using tls::verify::testing::leaf_extensions;
using tls::verify::testing::TestPki;

// A leaf for 127.0.0.1 that `openssl ca` dates into the past.
std::optional<Issued> expired_leaf(TestPki& pki, const Issued& ca) {
  const std::string name = "expired";
  Issued out{name, pki.file(name + ".pem"), pki.file(name + ".key"), {}};
  // `openssl ca` keeps its state in files: the database must exist, even if empty, and the serial
  // file holds the next number in hex, here 0x2000.
  write_file(pki.file("index.txt"), "");
  write_file(pki.file("serial"), "2000\n");
  write_file(pki.file(name + ".ext"), leaf_extensions("IP:127.0.0.1"));
  // Policy `p` asks for a common name alone, which the request below gives with `/CN=expired`.
  write_file(pki.file("ca.cnf"), "[ca]\ndefault_ca = d\n[d]\ndatabase = " + pki.file("index.txt") +
                                     "\nnew_certs_dir = " + pki.file("") + "\nserial = " + pki.file("serial") +
                                     "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = "
                                     "supplied\n");
  const std::string csr = pki.file(name + ".csr");
  // Key, request, certificate: each command reads what the one before wrote, so the first failure
  // ends the chain. `-batch` keeps `ca` from waiting for a confirmation. The end date must match
  // kExpiredNotAfter, which the expiry test compares with the error text.
  if (!pki.run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", out.key_path}) ||
      !pki.run({"req", "-new", "-key", out.key_path, "-subj", "/CN=" + name, "-out", csr}) ||
      !pki.run({"ca", "-batch", "-notext", "-config", pki.file("ca.cnf"), "-cert", ca.cert_path, "-keyfile",
                ca.key_path, "-in", csr, "-out", out.cert_path, "-startdate", "20200101000000Z", "-enddate",
                "20200102000000Z", "-extfile", pki.file(name + ".ext")}))
    return std::nullopt;
  return out;
}

std::optional<TlsOutboundCerts> make_certs() {
  TlsOutboundCerts c;
  c.pki = TestPki::make();
  if (!c.pki) return std::nullopt;
  auto ca = c.pki->root("tls-outbound-ca");
  auto other_ca = c.pki->root("tls-outbound-stranger-ca");
  if (!ca || !other_ca) return std::nullopt;
  auto leaf = c.pki->issue(*ca, "leaf", {KeyKind::ec("P-256"), leaf_extensions("DNS:proxy.test,IP:127.0.0.1")});
  auto example = c.pki->issue(*ca, "example", {KeyKind::ec("P-256"), leaf_extensions("DNS:example.com")});
  auto stranger = c.pki->issue(*other_ca, "stranger", {KeyKind::ec("P-256"), leaf_extensions("IP:127.0.0.1")});
  // Made as a root, so it is its own issuer, but with a leaf's extensions.
  auto self = c.pki->root("self", {KeyKind::ec("P-256"), leaf_extensions("IP:127.0.0.1")});
  if (!leaf || !example || !stranger || !self) return std::nullopt;
  auto expired = expired_leaf(*c.pki, *ca);
  if (!expired) return std::nullopt;
  c.ca = *ca, c.leaf = *leaf, c.example = *example, c.stranger = *stranger, c.self = *self, c.expired = *expired;
  c.ca_pem = read_file(c.ca.cert_path);
  const auto printed =
      run_command({*find_program("openssl"), "x509", "-noout", "-fingerprint", "-sha256", "-in", c.self.cert_path});
  // openssl prints a label, `=`, then the hex pairs; the pin is what follows the `=`.
  const auto eq = printed.out.find('=');
  if (printed.status != 0 || eq == std::string::npos) return std::nullopt;
  // The trailing newline has to go, as tests put the pin between quotes inside a one-line entry.
  c.self_fingerprint = printed.out.substr(eq + 1);
  while (!c.self_fingerprint.empty() && c.self_fingerprint.back() == '\n') c.self_fingerprint.pop_back();
  return c;
}

}  // namespace

const TlsOutboundCerts* TlsOutboundCerts::get() {
  // A failure is kept too: later calls return null without trying again.
  static const std::optional<TlsOutboundCerts> certs = make_certs();
  return certs ? &*certs : nullptr;
}

std::unique_ptr<SocatTlsFront> SocatTlsFront::start(const Issued& cert, std::uint16_t target) {
  const auto socat = find_program("socat");
  if (!socat) return nullptr;
  std::unique_ptr<SocatTlsFront> front(new SocatTlsFront());
  front->port_ = free_tcp_port();
  // `fork` gives each connection its own process; without it socat would end after the first one,
  // which may be the port probe below. `verify=0` asks the client for no certificate.
  front->process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{*socat, "-d", "-d",
                               "OPENSSL-LISTEN:" + std::to_string(front->port_) + ",bind=127.0.0.1,reuseaddr,cert=" +
                                   cert.cert_path + ",key=" + cert.key_path + ",verify=0,fork",
                               "TCP:127.0.0.1:" + std::to_string(target)},
      "", front->dir_.file("log"), "", true);
  // Giving up here destroys `front`, whose destructor stops the child.
  if (!wait_for_tcp_port(front->port_, 10s)) return nullptr;
  return front;
}

SocatTlsFront::~SocatTlsFront() { stop(); }

// A test may call this mid-tunnel and the destructor calls it again, so stopping a ChildProcess
// twice must work.
void SocatTlsFront::stop() {
  if (process_) process_->stop();
}

std::string SocatTlsFront::log() const { return read_file(dir_.file("log")); }

std::unique_ptr<SServerFront> SServerFront::start(const Issued& cert, const std::vector<std::string>& extra) {
  const auto openssl = find_program("openssl");
  if (!openssl) return nullptr;
  std::unique_ptr<SServerFront> front(new SServerFront());
  front->port_ = free_tcp_port();
  // `-msg` prints the handshake records in hex, which the group test searches.
  std::vector<std::string> argv{*openssl,      "s_server", "-accept",      "127.0.0.1:" + std::to_string(front->port_),
                                "-tls1_3",     "-cert",    cert.cert_path, "-key",
                                cert.key_path, "-msg",     "-rev"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  front->process_ = std::make_unique<ChildProcess>(argv, front->dir_.file("out"), front->dir_.file("err"));
  if (!wait_for_tcp_port(front->port_, 10s)) return nullptr;
  return front;
}

SServerFront::~SServerFront() {
  if (process_) process_->stop();
}

// Output comes before errors whatever their order in time, so positions compare only within one
// stream.
std::string SServerFront::log() const { return read_file(dir_.file("out")) + read_file(dir_.file("err")); }

std::shared_ptr<tls::verify::CaRoots> bare_ca_roots() {
  // Every variable reads as unset, so the machine's environment can't add roots. The lists are
  // emptied by name because leaving them out selects the default sources.
  return std::make_shared<tls::verify::CaRoots>(
      tls::verify::DefaultRootSources{.env = [](const char*) { return std::optional<std::string>(); },
                                      .system_files = {},
                                      .system_dirs = {},
                                      .embedded = {}});
}

base::Result<outbound::OutboundAdapterPtr> outbound_of(TestRuntime& t, const std::string& entry,
                                                       const std::shared_ptr<const tls::verify::CaRoots>& roots) {
  const hub::OutboundDeps deps{.runtime = t.runtime_ptr(), .ca_roots = roots};
  return hub::parse_proxy(yaml(entry), hub::ParseProxyOptions{}, deps);
}

std::string dial_through(TestRuntime& t, const std::string& entry,
                         const std::shared_ptr<const tls::verify::CaRoots>& roots, std::uint16_t origin_port) {
  auto outbound = outbound_of(t, entry, roots);
  if (!outbound) return "load: " + outbound.error().message();
  outbound::Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = origin_port;
  // The coroutine uses `md`, `outbound` and its own temporary closure by reference; they last long
  // enough because `run` returns only with the finished text.
  return t.run([&]() -> io::Task<std::string> {
    auto conn = co_await (*outbound)->dial_context(md);
    if (!conn) co_return conn.error()->message();
    (void)(*conn)->close();
    // Nothing was sent through the tunnel, so this doesn't show that the origin replies.
    co_return "ok";
  }());
}

}  // namespace vexa::testing
