/*
 * Works out the home directory from environment values and decides whether a configured path lies
 * inside it or inside one of the extra roots. PathEnv gathers the raw inputs, from_env turns them
 * into one Path, and the const methods then work from that object's fields. A path check resolves
 * symbolic links on both root and target, computes the lexical relative path between the results
 * and accepts it when it does not climb. path_clean underlies the joins and the comparisons. The
 * file lookups list the home directory on each call, so a file added later is found without a
 * restart.
 */
#include "constant/path.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/env.hpp"
#include "base/text.hpp"
#include "constant/real_path.hpp"

namespace vexa::constant {
namespace {

constexpr std::string_view kNotSafePrefix = "path is not subpath of home directory or SAFE_PATHS: ";

// The order of the names gives no priority. find_home_file walks the directory in byte order, so
// with both "Country.mmdb" and "geoip.db" present the first wins, because 'C' sorts before 'g'.
constexpr std::array<std::string_view, 4> kMmdbNames = {"Country.mmdb", "geoip.db", "geoip.nuvodb", "GEOIP.nuvodb"};
constexpr std::array<std::string_view, 1> kAsnNames = {"ASN.mmdb"};
constexpr std::array<std::string_view, 2> kGeoIpDatNames = {"GeoIP.dat", "GEOIP.dat"};
constexpr std::array<std::string_view, 2> kGeoSiteDatNames = {"GeoSite.dat", "GEOSITE.dat"};

bool is_rooted(std::string_view p) { return p.starts_with('/'); }

// Components of a cleaned path: one leading '/' dropped, "" and "." have none.
std::vector<std::string_view> components(std::string_view cleaned) {
  // Without this, splitting "/a/b" would give an empty first piece. The bare root "/" becomes
  // empty here and so has no components.
  if (cleaned.starts_with('/')) cleaned.remove_prefix(1);
  if (cleaned.empty() || cleaned == ".") return {};
  return base::split(cleaned, '/');
}

// The relative path from `root` to `target`, lexically; nullopt when there is
// none (one is rooted and the other is not, or it would climb through a ".."
// of the root).
std::optional<std::string> relative_path(std::string_view root, std::string_view target) {
  // Cleaning both sides first makes different spellings of one path equal: "/a/b/" and "/a/./b"
  // give ".".
  const std::string base = path_clean(root);
  const std::string targ = path_clean(target);
  if (base == targ) return ".";
  if (is_rooted(base) != is_rooted(targ)) return std::nullopt;
  const auto bs = components(base);
  const auto ts = components(targ);
  std::size_t common = 0;
  while (common < bs.size() && common < ts.size() && bs[common] == ts[common]) ++common;
  // A ".." left in the root cannot be undone lexically, since the name of the directory it climbed
  // out of is unknown.
  if (std::any_of(bs.begin() + static_cast<std::ptrdiff_t>(common), bs.end(),
                  [](std::string_view c) { return c == ".."; })) {
    return std::nullopt;
  }
  std::string out;
  const auto append = [&out](std::string_view c) {
    if (!out.empty()) out.push_back('/');
    out.append(c);
  };
  // One ".." for each root component past the common prefix, then the rest of the target: from
  // "/a/b" to "/a/c/d" the common part is 1 and the result "../c/d".
  for (std::size_t i = common; i < bs.size(); ++i) append("..");
  for (std::size_t i = common; i < ts.size(); ++i) append(ts[i]);
  return out.empty() ? std::string(".") : out;
}

// Whether a relative path stays at or below its starting point. Cleaning folds inner climbs first,
// so "a/../b" passes while "a/../../b" becomes "../b" and fails. The slash in the last test lets a
// file name such as "..x" through.
bool is_local(std::string_view rel) {
  if (rel.empty() || rel.starts_with('/')) return false;
  const std::string cleaned = path_clean(rel);
  return cleaned != ".." && !cleaned.starts_with("../");
}

// Exactly these spellings switch the check off. An unset variable or any other text, such as "yes"
// or "tRUE", leaves it on.
bool parse_skip_flag(const std::optional<std::string>& value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  return value && std::ranges::find(kTrue, *value) != kTrue.end();
}

// Splits a colon-separated list, so "/a: /b :" yields "/a" and "/b". A value that is not UTF-8
// yields no roots at all rather than some of them. Roots are kept as written, and within_root
// matches a relative one against relative targets alone.
std::vector<std::string> parse_safe_roots(const std::optional<std::string>& value) {
  std::vector<std::string> roots;
  if (!value || !base::is_utf8(*value)) return roots;
  for (const std::string_view piece : base::split(*value, ':')) {
    const std::string_view trimmed = base::trim_unicode_space(piece);
    if (!trimmed.empty()) roots.emplace_back(trimmed);
  }
  return roots;
}

// The first source that is present and non-empty wins, in the order HOME, password database,
// working directory. Ill-formed bytes are decoded lossily, so the result can differ from the raw
// value.
std::string base_dir(const PathEnv& env) {
  for (const auto* source : {&env.home, &env.user_home, &env.cwd}) {
    if (*source && !(*source)->empty()) return base::utf8_lossy(**source);
  }
  return ".";
}

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be reached for lack of permission.
bool can_stat(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> password_home() {
  // sysconf gives -1 when there is no fixed limit; the search then starts at 4096 bytes. Doubling
  // stops after 1 MiB.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Entries with long fields need more than the hint; grow on ERANGE.
  for (std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096; size <= (1u << 20); size *= 2) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    // A return code of 0 with a null result means that the user id has no entry.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buf, which dies with this iteration, so the text is copied out.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// d_type usually answers without a system call, and lstat is the fallback. Neither follows links,
// so a link to a directory counts as a file here.
bool is_directory_entry(const std::string& dir, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  // Undeterminable types count as files.
  return ::lstat((dir + "/" + entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Keeps a stack of views into the input and lets ".." pop it: "/a/./b//../c" pushes a and b, pops
// b, pushes c and gives "/a/c".
std::string path_clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = is_rooted(path);
  std::vector<std::string_view> kept;
  for (const std::string_view piece : base::split(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A kept ".." cannot be folded by the next one, so "../.." keeps both. In a rooted path
      // there is nothing above the root, so "/../x" becomes "/x".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(piece);
      }
      continue;
    }
    kept.push_back(piece);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

// The clean at the end folds ".." in b into a, so joining "/home/u" and "../x" gives "/home/x": a
// join does not confine b to a. A leading '/' in b is harmless, as the doubled slash collapses.
std::string path_join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (b.empty()) return path_clean(a);
  if (a.empty()) return path_clean(b);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return path_clean(joined);
}

PathEnv PathEnv::from_process() {
  PathEnv env;
  env.home = base::env_value("HOME");
  env.xdg_config_home = base::env_value("XDG_CONFIG_HOME");
  env.safe_paths = base::env_value("SAFE_PATHS");
  env.skip_safe_path_check = base::env_value("SKIP_SAFE_PATH_CHECK");
  // An empty HOME counts as missing, matching the order of choice in base_dir.
  if (!env.home || env.home->empty()) env.user_home = password_home();
  if ((!env.home || env.home->empty()) && (!env.user_home || env.user_home->empty())) env.cwd = current_dir();
  return env;
}

const Path& Path::global() {
  // A local static is initialised once, with concurrent first callers waiting for it. That first
  // call may touch the disk.
  static const Path instance = from_env();
  return instance;
}

Path Path::from_env() { return from_env(PathEnv::from_process()); }

Path Path::from_env(const PathEnv& env) {
  std::string home = path_join(path_join(base_dir(env), ".config"), "pelzan");
  // The directory under the base wins when it exists; XDG_CONFIG_HOME is the second choice, and an
  // ill-formed value of it is ignored.
  if (!can_stat(home) && env.xdg_config_home && base::is_utf8(*env.xdg_config_home)) {
    home = path_join(*env.xdg_config_home, "pelzan");
  }
  return Path(std::move(home), parse_safe_roots(env.safe_paths), parse_skip_flag(env.skip_safe_path_check));
}

Path::Path(std::string home_dir, std::vector<std::string> safe_roots, bool skip_check)
    : home_dir_(std::move(home_dir)), safe_roots_(std::move(safe_roots)), skip_check_(skip_check) {}

std::string Path::resolve(std::string_view path) const {
  if (is_rooted(path)) return std::string(path);
  return path_join(home_dir_, path);
}

bool Path::within_root(std::string_view root, std::string_view target) const {
  // A relative root never holds an absolute target (nor the reverse), even
  // though both would resolve to absolute paths below.
  if (is_rooted(root) != is_rooted(target)) return false;
  const auto real_root = real_path_lenient(root);
  const auto real_target = real_path_lenient(target);
  // A side that cannot be resolved counts as outside this root; is_safe_path still goes on to try
  // the others.
  if (!real_root || !real_target) return false;
  // Whole components are compared, not characters, so "/a/bc" against the root "/a/b" gives
  // "../bc" and is refused. The root itself gives "." and is accepted.
  const auto rel = relative_path(*real_root, *real_target);
  return rel && is_local(*rel);
}

bool Path::is_safe_path(std::string_view path) const {
  if (skip_check_) return true;
  // A relative path is judged where resolve would place it, under home.
  const std::string target = is_rooted(path) ? std::string(path) : path_join(home_dir_, path);
  if (within_root(home_dir_, target)) return true;
  return std::ranges::any_of(safe_roots_, [&](const std::string& root) { return within_root(root, target); });
}

std::string Path::err_not_safe_path(std::string_view path) const {
  std::string out(kNotSafePrefix);
  out.append(path);
  out.append(" \n allowed paths: [");
  out.append(home_dir_);
  for (const std::string& root : safe_roots_) {
    out.push_back(' ');
    out.append(root);
  }
  out.push_back(']');
  return out;
}

std::string Path::home_join(std::string_view sub_dir, std::string_view file_name) const {
  return path_join(path_join(home_dir_, sub_dir), file_name);
}

std::string Path::cache() const { return path_join(home_dir_, "cache.db"); }

std::string Path::find_home_file(std::span<const std::string_view> candidates, std::string_view default_name) const {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(home_dir_.c_str()), ::closedir);
  // A home directory that cannot be opened is not an error here: the caller gets the default name
  // and meets the failure when it uses the file.
  if (!dir) return path_join(home_dir_, default_name);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !base::is_utf8(name) || is_directory_entry(home_dir_, *entry)) continue;
    names.emplace_back(name);
  }
  // readdir returns entries in no fixed order; sorting makes the choice the same on every call
  // over the same files.
  std::ranges::sort(names);
  for (const std::string& name : names) {
    if (std::ranges::any_of(candidates, [&](std::string_view c) { return base::ascii_iequals(name, c); })) {
      return path_join(home_dir_, name);
    }
  }
  return path_join(home_dir_, default_name);
}

std::string Path::mmdb() const { return find_home_file(kMmdbNames, "geoip.nuvodb"); }
std::string Path::asn() const { return find_home_file(kAsnNames, "ASN.mmdb"); }
std::string Path::geoip_dat() const { return find_home_file(kGeoIpDatNames, "GeoIP.dat"); }
std::string Path::geosite_dat() const { return find_home_file(kGeoSiteDatNames, "GeoSite.dat"); }

}  // namespace vexa::constant
