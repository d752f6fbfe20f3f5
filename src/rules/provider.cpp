#include "rules/provider.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vexa::rules {

std::expected<std::vector<std::uint8_t>, std::string> FileVehicle::read() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::unexpected("open " + path_ + ": " + std::strerror(errno));
  std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("read " + path_ + ": " + std::strerror(errno));
  return content;
}

std::expected<void, std::string> FileVehicle::save(std::span<const std::uint8_t> content) {
  std::error_code ec;
  const std::filesystem::path target(path_);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  const std::string temp = path_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("open " + temp + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected("write " + temp + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected("sync " + temp + ": " + why);
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected("rename " + temp + ": " + why);
  }
  return {};
}

std::unique_ptr<RuleStrategy> strategy_from_lines(RuleBehavior behavior, const std::vector<std::string>& lines) {
  auto strategy = new_rule_strategy(behavior);
  strategy->reset();
  RefusalLog log;
  for (const auto& line : lines)
    if (!line.empty()) strategy->insert(line, log);
  log.finish();
  strategy->finish_insert();
  return strategy;
}

InlineRuleProvider::InlineRuleProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                                       std::uint64_t now)
    : name_(std::move(name)),
      behavior_(behavior),
      payload_(std::move(payload)),
      strategy_(strategy_from_lines(behavior, payload_)),
      update_at_(now) {}

std::optional<std::string> InlineRuleProvider::update() {
  update_at_.store(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  return std::nullopt;
}

RuleSetProvider::RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                 std::unique_ptr<Vehicle> vehicle, Clock clock,
                                 std::unique_ptr<RuleStrategy> initial_content)
    : name_(std::move(name)),
      behavior_(behavior),
      format_(format),
      vehicle_(std::move(vehicle)),
      clock_(std::move(clock)),
      strategy_(std::move(initial_content)) {}

bool RuleSetProvider::match(Metadata& metadata) const {
  std::shared_lock lock(slot_mutex_);
  return strategy_ && strategy_->match(metadata);
}

bool RuleSetProvider::match_with_helper(Metadata& metadata, const MatchHelper& helper) const {
  std::shared_lock lock(slot_mutex_);
  return strategy_ && strategy_->match_with_helper(metadata, helper);
}

std::uint32_t RuleSetProvider::rule_count() const {
  std::shared_lock lock(slot_mutex_);
  return strategy_ ? strategy_->count() : 0;
}

std::optional<std::uint64_t> RuleSetProvider::updated_at() const {
  const std::uint64_t at = updated_at_.load();
  return at == 0 ? std::nullopt : std::optional(at);
}

std::pair<RuleSetProvider::Outcome, std::string> RuleSetProvider::apply(std::span<const std::uint8_t> content,
                                                                        bool save) {
  std::lock_guard hold(apply_mutex_);
  const std::uint64_t now = clock_();
  const base::Md5Digest hash = base::md5_digest(content);
  if (hash == content_hash_) {
    updated_at_.store(now);
    failures_.store(0);
    return {Outcome::Unchanged, {}};
  }
  RefusalLog log;
  auto parsed = parse_rule_set_payload(content, behavior_, format_, log);
  if (!parsed) {
    failures_.fetch_add(1);
    return {Outcome::Failed, std::move(parsed.error())};
  }
  // Content that is there but from which not one entry survived (a captive
  // portal's page in place of a list) is a failed load, not an empty set.
  if (save && !content.empty() && (*parsed)->count() == 0 && log.total() > 0) {
    failures_.fetch_add(1);
    return {Outcome::Failed, "rule-set content yields no entry: all " + std::to_string(log.total()) +
                                 " entries were refused"};
  }
  failures_.store(0);
  if (save) {
    if (auto saved = vehicle_->save(content); !saved) return {Outcome::Failed, std::move(saved.error())};
  }
  updated_at_.store(now);
  content_hash_ = hash;
  std::unique_ptr<RuleStrategy> old;
  {
    std::unique_lock lock(slot_mutex_);
    old = std::exchange(strategy_, std::move(*parsed));
  }
  return {Outcome::Updated, {}};
}

std::optional<std::string> RuleSetProvider::initial() {
  // The file at the vehicle's path first (for downloads, the cached copy);
  // when it is missing or unusable, a pull.
  if (auto content = FileVehicle(vehicle_->path()).read()) {
    if (apply(*content, false).first != Outcome::Failed) {
      updated_at_.store(clock_());
      return std::nullopt;
    }
  }
  return update();
}

std::optional<std::string> RuleSetProvider::update() {
  auto content = vehicle_->read();
  if (!content) {
    failures_.fetch_add(1);
    return std::move(content.error());
  }
  auto [outcome, error] = apply(*content, vehicle_->vehicle_type() != VehicleType::File);
  if (outcome == Outcome::Failed) return error;
  return std::nullopt;
}

}  // namespace vexa::rules
