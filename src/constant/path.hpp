// The home directory and the rules that keep configured paths inside it.
//
// Every file the configuration names, and every file the program keeps for
// itself (cache file, geodata, provider copies), is located relative to one
// home directory. Loaders resolve a configured path with Path::resolve, check
// it with Path::is_safe_path and refuse it with Path::err_not_safe_path.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::constant {

// Lexical clean with '/' as the only separator: drops empty and "."
// components, folds ".." into its parent (above the root it is dropped,
// leading ones of a relative path are kept). "" gives ".".
std::string path_clean(std::string_view path);

// a + '/' + b, cleaned; an empty side is left out, both empty give "".
std::string path_join(std::string_view a, std::string_view b);

// The raw inputs of Path::from_env, as bytes. Tests build one by hand;
// from_process reads the real environment.
struct PathEnv {
  std::optional<std::string> home = std::nullopt;                  // HOME
  std::optional<std::string> xdg_config_home = std::nullopt;       // XDG_CONFIG_HOME
  std::optional<std::string> safe_paths = std::nullopt;            // SAFE_PATHS
  std::optional<std::string> skip_safe_path_check = std::nullopt;  // SKIP_SAFE_PATH_CHECK
  std::optional<std::string> user_home = std::nullopt;             // password database, real user id
  std::optional<std::string> cwd = std::nullopt;                   // working directory

  // The fallbacks (user_home, cwd) are only looked up when the earlier
  // sources are missing, as from_env would ignore them otherwise.
  static PathEnv from_process();
};

class Path {
 public:
  // The process-wide value, computed from the environment on first use and
  // never changed afterwards, so readers need no lock.
  static const Path& global();

  static Path from_env();
  static Path from_env(const PathEnv& env);

  // A value with the given parts, for tests and for callers that already
  // know them.
  Path(std::string home_dir, std::vector<std::string> safe_roots, bool skip_check);

  const std::string& home_dir() const { return home_dir_; }
  // The name the controller's configuration upload uses when it names none.
  const std::string& config_file() const { return config_file_; }
  const std::vector<std::string>& safe_roots() const { return safe_roots_; }
  bool skip_check() const { return skip_check_; }

  // An absolute path unchanged (not cleaned), else joined to the home.
  std::string resolve(std::string_view path) const;

  // Whether the path lies inside the home directory or a safe root. Symbolic
  // links in the existing part of the path and of each root are resolved
  // first, so a link inside home that points elsewhere is refused; the part
  // that does not exist yet is judged lexically.
  bool is_safe_path(std::string_view path) const;

  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed
  // paths: [<home> <root>...]".
  std::string err_not_safe_path(std::string_view path) const;

  std::string home_join(std::string_view sub_dir, std::string_view file_name) const;
  std::string cache() const;

  // The home directory's first non-directory entry (in byte order) whose
  // name equals a candidate ignoring ASCII case, spelled as on disk; else
  // the default name in home. Lists the directory: blocking.
  std::string find_home_file(std::span<const std::string_view> candidates, std::string_view default_name) const;
  std::string mmdb() const;
  std::string asn() const;
  std::string geoip_dat() const;
  std::string geosite_dat() const;

 private:
  bool within_root(std::string_view root, std::string_view target) const;

  std::string home_dir_;
  std::string config_file_ = "config.yaml";
  std::vector<std::string> safe_roots_;
  bool skip_check_ = false;
};

}  // namespace vexa::constant
