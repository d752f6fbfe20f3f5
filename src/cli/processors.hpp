// How many processors the process may use: the CPUs of its affinity mask,
// cut down by the CPU quota of its control group (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us), as containers and service
// managers limit it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::cli {

// Reads a whole file; none when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

std::optional<std::string> read_small_file(const std::string& path);

// Whole processors a quota allows, at least 1; none for no limit or text
// that does not parse.
std::optional<std::uint64_t> parse_cpu_max(std::string_view cpu_max);
std::optional<std::uint64_t> parse_cfs_quota(std::string_view quota_us, std::string_view period_us);

// A cgroup hierarchy as the process sees it: where it is mounted and the
// process's group directory below that mount.
struct CgroupDir {
  std::string mount_point;
  std::string group_dir;  // mount_point itself or a directory below it
};

enum class CgroupVersion { V1Cpu, V2 };

// From the texts of /proc/self/cgroup and /proc/self/mountinfo.
std::optional<CgroupDir> find_cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo,
                                         CgroupVersion version);

// The smallest quota on the way from the process's group up to the
// hierarchy's root (a parent's limit binds its children too); none when no
// level sets one.
std::optional<std::uint64_t> cgroup_cpu_limit(const FileReader& read);

// The processors of the affinity mask, or of the system when the mask
// cannot be read; none when neither is known.
std::optional<std::uint64_t> affinity_cpu_count();

// The affinity count with the cgroup quota taken into account.
std::optional<std::uint64_t> available_processors(const FileReader& read = read_small_file);

// The default worker-thread count: the available processors, at least 2;
// 2 when unknown.
std::uint32_t default_worker_threads(const FileReader& read = read_small_file);

}  // namespace vexa::cli
