/*
 * Checks how a proxy's name is read from a config value and how dialer-proxy references between
 * proxies are accepted or refused. The name tests pass nodes of a loaded YAML document to
 * proxy_name_from_value; the reference tests build a map of fake proxies and hand it to
 * check_dialer_proxies. Error messages are compared whole, so a change of wording fails here.
 */
#include "config/proxy_refs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "config/yaml_document.hpp"

namespace vexa::config {
namespace {

// If a name comes back after all, the failure is recorded and an empty text returned, because
// error() may not be asked of a result that holds a value.
std::string name_error(const Node& value) {
  auto name = proxy_name_from_value(&value);
  EXPECT_FALSE(name);
  return name ? std::string() : name.error().message();
}

TEST(ProxyName, TextsNumbersAndNullAreNames) {
  EXPECT_EQ(*proxy_name_from_value(nullptr), "");
  const Node doc = *load_yaml("a: ~\nb: 8080\nc: '8080'\nd: .inf\ne: 1.5\nf: x y\n");
  const std::pair<const char*, const char*> names[] = {{"a", ""},     {"b", "8080"}, {"c", "8080"},
                                                       {"d", ".inf"}, {"e", "1.5"},  {"f", "x y"}};
  // The number 8080 and the text '8080' give the same name, and a null value gives the same empty
  // name as a null pointer.
  for (const auto& [key, name] : names) EXPECT_EQ(*proxy_name_from_value(doc.find(key)), name) << key;
}

TEST(ProxyName, OtherValuesAreRefusedInDiagnosticNotation) {
  const Node doc = *load_yaml("a: true\nb: [x, 1]\nc: {k: v}\nd: !t x\n");
  EXPECT_EQ(name_error(*doc.find("a")), "name must be a string, got Bool(true)");
  EXPECT_EQ(name_error(*doc.find("b")), "name must be a string, got Sequence [String(\"x\"), Number(1)]");
  EXPECT_EQ(name_error(*doc.find("c")), "name must be a string, got Mapping {\"k\": String(\"v\")}");
  EXPECT_EQ(name_error(*doc.find("d")), "name must be a string, got TaggedValue { tag: !t, value: String(\"x\") }");
}

struct FakeInfo {
  std::string dialer_proxy;
};
struct FakeProxy {
  std::string dialer;
  // Mutable because proxy_info() is const and still has to count its calls.
  mutable int asked = 0;
  FakeInfo proxy_info() const {
    ++asked;
    return FakeInfo{dialer};
  }
};
using Table = std::map<std::string, std::shared_ptr<FakeProxy>>;

Table table(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Table t;
  for (const auto& [name, dialer] : entries) t.emplace(name, std::make_shared<FakeProxy>(FakeProxy{dialer}));
  return t;
}

std::string check_error(const Table& t) {
  auto r = check_dialer_proxies(t);
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().message();
}

TEST(DialerProxies, ChainsThatEndPass) {
  const Table t = table({{"a", "b"}, {"b", "GLOBAL"}, {"GLOBAL", ""}, {"c", ""}});
  EXPECT_TRUE(check_dialer_proxies(t));
  // The chain a -> b -> GLOBAL passes through b and GLOBAL again, yet one call per proxy is
  // allowed: the dialer names have to be read once and reused.
  for (const auto& [name, proxy] : t) EXPECT_EQ(proxy->asked, 1) << name;
  EXPECT_TRUE(check_dialer_proxies(table({})));
}

TEST(DialerProxies, MissingReferencesAndLoopsAreRefused) {
  EXPECT_EQ(check_error(table({{"a", "nope"}})), "proxy [a] dialer-proxy [nope] not found");
  // References match by exact letter case: a finds A, while b finds no B and is the one reported.
  EXPECT_EQ(check_error(table({{"a", "A"}, {"A", ""}, {"b", "B"}})), "proxy [b] dialer-proxy [B] not found");
  EXPECT_EQ(check_error(table({{"a", "a"}})), "proxy [a] has circular dialer-proxy dependency");
  // The walk from a reaches the loop b -> c -> b and is refused under a's name.
  EXPECT_EQ(check_error(table({{"a", "b"}, {"b", "c"}, {"c", "b"}})), "proxy [a] has circular dialer-proxy dependency");
  // A missing reference is reported before any loop.
  EXPECT_EQ(check_error(table({{"a", "a"}, {"z", "gone"}})), "proxy [z] dialer-proxy [gone] not found");
}

}  // namespace
}  // namespace vexa::config
