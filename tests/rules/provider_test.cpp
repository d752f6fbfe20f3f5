/*
 * Checks that rule providers load, reload and report their state, using real files in a temporary
 * directory. initial() and update() return an optional error text, so nullopt means success.
 * RuleSetProvider gets its content through a vehicle and its time from a clock passed in; a failed
 * load leaves the earlier rules answering.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/provider.hpp"
#include "rule_test_support.hpp"

namespace vexa::rules {
namespace {

class TempFile {
 public:
  // mkdtemp replaces the X's in place, so dir must be a writable array and not a literal. set.txt
  // isn't created yet, and the first load in FileProviderLoadsKeepsAndReplaces depends on that.
  TempFile() {
    char dir[] = "/tmp/vexa-provider-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/set.txt";
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  // Replaces earlier content. The temporary stream closes at the end of the statement, so a load
  // right after it sees the whole text.
  void write(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

bool hit(NamedRuleProvider& p, const char* host) {
  auto md = testing::record(std::string("host=") + host);
  return p.match(md);
}

TEST(RuleProviders, FileProviderLoadsKeepsAndReplaces) {
  TempFile file;
  std::uint64_t now = 1000;
  // The clock captures now by reference, so changing it below moves the provider's time.
  RuleSetProvider p("p", RuleBehavior::Domain, RuleFormat::Text, std::make_unique<FileVehicle>(file.path()),
                    [&] { return now; });
  EXPECT_EQ(p.rule_count(), 0u);
  EXPECT_FALSE(p.updated_at().has_value());
  EXPECT_FALSE(hit(p, "a.com"));
  const auto missing = p.initial();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "No such file or directory (os error 2)");

  file.write("a.com\n+.b.com\n");
  EXPECT_EQ(p.initial(), std::nullopt);
  EXPECT_EQ(p.rule_count(), 2u);
  EXPECT_EQ(p.updated_at(), 1000u);
  EXPECT_TRUE(hit(p, "x.b.com"));

  now = 2000;
  EXPECT_EQ(p.update(), std::nullopt);  // unchanged: only the time moves
  EXPECT_EQ(p.updated_at(), 2000u);

  file.write("c.com\n");
  EXPECT_EQ(p.update(), std::nullopt);
  EXPECT_TRUE(hit(p, "c.com"));
  EXPECT_FALSE(hit(p, "a.com"));
  EXPECT_EQ(p.path(), file.path());
  EXPECT_EQ(p.vehicle_type(), VehicleType::File);
}

TEST(RuleProviders, ABadLoadKeepsTheRules) {
  TempFile file;
  file.write("not mrs at all");
  RuleSetProvider p(
      "p", RuleBehavior::Domain, RuleFormat::Mrs, std::make_unique<FileVehicle>(file.path()),
      [] { return std::uint64_t{5}; }, strategy_from_lines(RuleBehavior::Domain, {"kept.com"}));
  EXPECT_EQ(p.initial(), "mrs zstd decode: not a zstd frame");
  EXPECT_TRUE(hit(p, "kept.com"));  // the configured initial content stays
  EXPECT_EQ(p.rule_count(), 1u);
}

TEST(RuleProviders, InlineProvider) {
  InlineRuleProvider p("i", RuleBehavior::Domain, {"alpha", "", "beta"}, 77);
  EXPECT_EQ(p.rule_count(), 2u);
  // The payload keeps the empty entry as given, so it lists 3 texts while the count is 2.
  EXPECT_EQ(p.payload(), (std::vector<std::string>{"alpha", "", "beta"}));
  EXPECT_EQ(p.updated_at(), 77u);
  EXPECT_EQ(p.format(), std::nullopt);
  EXPECT_EQ(p.vehicle_type(), VehicleType::Inline);
  EXPECT_TRUE(hit(p, "beta"));
  EXPECT_EQ(p.update(), std::nullopt);
  EXPECT_GT(*p.updated_at(), 77u);
}

TEST(RuleProviders, SaveReplacesTheFileWhole) {
  TempFile file;
  // Neither the .d directory nor nested exists yet, so save has to create both before it can
  // write.
  FileVehicle v(file.path() + ".d/nested/file");
  const std::vector<std::uint8_t> content = {'x', '\n'};
  ASSERT_TRUE(v.save(fetch::content_of(content)).has_value());
  const auto back = v.read().value();
  EXPECT_EQ(std::vector<std::uint8_t>(back.bytes.begin(), back.bytes.end()), content);
  EXPECT_FALSE(std::filesystem::exists(v.path() + ".tmp"));
  std::filesystem::remove_all(file.path() + ".d");
}

}  // namespace
}  // namespace vexa::rules
