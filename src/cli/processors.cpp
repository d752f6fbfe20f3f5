/*
 * Works out how many processors the process may use from two independent figures: the scheduler's
 * affinity mask and the CPU quota of its control groups. The quota side handles text only and gets
 * each file through a FileReader; system calls are confined to read_small_file and
 * affinity_cpu_count. /proc/self/cgroup gives the group's path and /proc/self/mountinfo gives
 * where the hierarchy is mounted; joined, they name the directory from which the limit files are
 * read level by level upwards. An absent count stands for "no limit known" and gives way to a
 * count from elsewhere.
 */
#include "cli/processors.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/text.hpp"

namespace vexa::cli {

namespace {

// What cgroup and proc files pad their numbers with.
constexpr std::string_view kFileSpace = " \n\t";

// The number must fill the whole trimmed text: "100000\n" gives 100000, while "", "max" and "12x"
// give none. A minus sign is accepted, which whole_cpus relies on to see a v1 quota of -1.
std::optional<std::int64_t> parse_int(std::string_view s) {
  s = base::trim(s, kFileSpace);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rounds down, but not to zero: 250000 over 100000 gives 2, and 50000 over 100000 gives 1. A quota
// or period of zero or less means no limit, which also keeps zero out of the division.
std::optional<std::uint64_t> whole_cpus(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quota / period));
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool has_item(std::string_view list, std::string_view item) {
  for (auto part : base::split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// mountinfo escapes blanks, tabs, new lines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three characters must follow the backslash, and a first digit of at most 3 keeps the value
    // within one byte: \040 becomes 4 * 8 = 32, a blank. Anything else is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The root is the directory of the hierarchy that the mount shows; the point is where it appears
// in the file system.
struct Mount {
  std::string root;
  std::string point;
};

std::optional<Mount> find_mount(std::string_view mountinfo, CgroupVersion version) {
  for (auto line : base::split(mountinfo, '\n')) {
    // The number of optional fields before the separator varies, so the file system type can only
    // be found by counting from " - ".
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto left = base::split(line.substr(0, dash), ' ');
    const auto right = base::split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    // A v1 hierarchy lists its controllers among the super options, the third field after the
    // separator. The first matching line wins.
    const bool match =
        version == CgroupVersion::V2 ? right[0] == "cgroup2" : right[0] == "cgroup" && has_item(right[2], "cpu");
    if (match) return Mount{unescape_mount_field(left[3]), unescape_mount_field(left[4])};
  }
  return std::nullopt;
}

std::optional<std::string> find_group_path(std::string_view proc_cgroup, CgroupVersion version) {
  for (auto line : base::split(proc_cgroup, '\n')) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a path may contain colons itself. The v2 entry
    // looks like "0::/a/b", a v1 entry like "4:cpu,cpuacct:/a/b".
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto id = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = line.substr(second + 1);
    const bool match = version == CgroupVersion::V2 ? id == "0" && controllers.empty() : has_item(controllers, "cpu");
    if (match) return std::string(path);
  }
  return std::nullopt;
}

// An absent limit is neutral, so a running minimum can start from none.
std::optional<std::uint64_t> min_limit(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Walks from the group directory up to the mount point, asking `limit_at`
// for each level.
template <class LimitAt>
std::optional<std::uint64_t> walk_up(const CgroupDir& dir, LimitAt&& limit_at) {
  std::optional<std::uint64_t> limit;
  std::string at = dir.group_dir;
  for (;;) {
    limit = min_limit(limit, limit_at(at));
    if (at.size() <= dir.mount_point.size()) return limit;
    // With mount point "/m" and group "/m/a/b" the levels asked are "/m/a/b", "/m/a" and "/m".
    // This needs both paths without trailing slashes, as find_cgroup_dir makes them.
    at.resize(at.rfind('/'));
    if (at.size() < dir.mount_point.size()) return limit;
  }
}

}  // namespace

// Reads until end of file, since one read may return less than the whole. An error other than an
// interrupted call discards what was read, whereas a file beyond the bound comes back cut short.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Control-group and proc files are small; a bound keeps a strange file
  // from being read for ever.
  while (out.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> parse_cpu_max(std::string_view cpu_max) {
  const auto parts = base::split(base::trim(cpu_max, kFileSpace), ' ');
  // "max" is the kernel's word for no quota. "150000 100000" goes on to give one processor.
  if (parts.empty() || parts[0] == "max") return std::nullopt;
  const auto quota = parse_int(parts[0]);
  // The period may be left out; the kernel's default is 100000.
  const auto period = parts.size() > 1 ? parse_int(parts[1]) : std::optional<std::int64_t>(100000);
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

// A quota of -1 parses here and is turned into "no limit" by whole_cpus.
std::optional<std::uint64_t> parse_cfs_quota(std::string_view quota_us, std::string_view period_us) {
  const auto quota = parse_int(quota_us);
  const auto period = parse_int(period_us);
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

std::optional<CgroupDir> find_cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo,
                                         CgroupVersion version) {
  const auto path = find_group_path(proc_cgroup, version);
  const auto mount = find_mount(mountinfo, version);
  if (!path || !mount || !path->starts_with('/')) return std::nullopt;
  // A mount of a sub-tree (a container's view without a cgroup namespace)
  // shows the group's path relative to that sub-tree.
  std::string_view rel = *path;
  if (mount->root != "/") {
    // For mount root "/pod", mount point "/m" and path "/pod/app", the relative part is "/app" and
    // the group directory "/m/app".
    if (!rel.starts_with(mount->root)) return std::nullopt;
    rel.remove_prefix(mount->root.size());
    // The root must end at a path component: "/pod" is a prefix of "/pod2/app" too, but the rest
    // "2/app" shows that the group lies outside the mount.
    if (!rel.empty() && !rel.starts_with('/')) return std::nullopt;
  }
  while (rel.ends_with('/')) rel.remove_suffix(1);
  // Without its trailing slashes; a tree mounted at "/" becomes "".
  std::string point = mount->point;
  while (point.ends_with('/')) point.pop_back();
  return CgroupDir{point, point + std::string(rel)};
}

std::optional<std::uint64_t> cgroup_cpu_limit(const FileReader& read) {
  const auto proc_cgroup = read("/proc/self/cgroup");
  const auto mountinfo = read("/proc/self/mountinfo");
  if (!proc_cgroup || !mountinfo) return std::nullopt;
  // A hybrid system mounts both; the v2 tree counts only when it carries the
  // cpu controller, which shows as cpu.max files.
  if (auto dir = find_cgroup_dir(*proc_cgroup, *mountinfo, CgroupVersion::V2)) {
    // Tells a v2 tree that has cpu.max files but sets no limit from one without such files. Only
    // the latter falls through to v1.
    bool seen = false;
    auto limit = walk_up(*dir, [&](const std::string& at) -> std::optional<std::uint64_t> {
      auto text = read(at + "/cpu.max");
      if (!text) return std::nullopt;
      seen = true;
      return parse_cpu_max(*text);
    });
    if (seen) return limit;
  }
  if (auto dir = find_cgroup_dir(*proc_cgroup, *mountinfo, CgroupVersion::V1Cpu)) {
    return walk_up(*dir, [&](const std::string& at) -> std::optional<std::uint64_t> {
      auto quota = read(at + "/cpu.cfs_quota_us");
      auto period = read(at + "/cpu.cfs_period_us");
      // A level missing either file adds no limit; the walk still goes on to its parents.
      if (!quota || !period) return std::nullopt;
      return parse_cfs_quota(*quota, *period);
    });
  }
  return std::nullopt;
}

std::optional<std::uint64_t> affinity_cpu_count() {
  // The mask may be wider than cpu_set_t on machines with many CPUs.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved at once, because freeing the mask may change errno before it is tested.
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return static_cast<std::uint64_t>(count);
    // EINVAL means the mask is smaller than the kernel's, so the next round doubles it, up to
    // 65536 CPUs. Other outcomes leave the loop for the system-wide count.
    if (rc != 0 && err == EINVAL) continue;
    break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::uint64_t>(online);
  return std::nullopt;
}

std::optional<std::uint64_t> available_processors(const FileReader& read) {
  return min_limit(affinity_cpu_count(), cgroup_cpu_limit(read));
}

std::uint32_t default_worker_threads(const FileReader& read) {
  const auto n = available_processors(read);
  if (!n) return 2;
  // The upper bound keeps the narrowing cast from wrapping a huge count to a small one.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 2, UINT32_MAX));
}

}  // namespace vexa::cli
