/*
 * Checks how the program finds its home directory and safe roots, how it cleans and joins paths,
 * and how it decides whether a path may be used. The text tests need no files, while the link and
 * geodata tests build real directories under a temporary one that cleans up after itself.
 * Path::from_env takes its input as a PathEnv value, so most environment cases run without
 * touching the process; one test sets real variables and puts them back. The safety tests cover
 * missing paths, judged by spelling, and existing ones, where links are followed.
 */
#include "constant/path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vexa::constant {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and afterwards
    // pattern holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "vexa-path-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    // remove_all deletes symbolic links without following them, so the links to /etc/passwd and
    // other outside targets cost only the link.
    fs::remove_all(path_, ec);
  }
  // A copy would make two owners of one directory, and the first to go would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path_.string(); }
  // Pass a relative path: with std::filesystem an absolute right-hand side would replace the
  // temporary directory altogether.
  std::string operator/(std::string_view rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

// The parent directory must exist already, because a failed open is not reported here.
void touch(const std::string& path) { std::ofstream(path).put('x'); }

// Cleaning works on the text alone. ".." removes the name before it, is dropped at the root, and
// is kept at the front of a relative path: "a/../../b" leaves "../b". A result with nothing left
// is ".".
TEST(PathText, Clean) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"//a//b/./", "/a/b"},
      {"a/..", "."},
      {"/a/..", "/"},
      {"./", "."},
      {"a/../../b", "../b"},
      {"..a/b", "..a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_clean(in), want) << in;
}

// Empty parts are skipped, and two of them give "" rather than ".". An absolute second part is
// appended, so "/x" and "/abs" give "/x/abs", where std::filesystem would give "/abs".
TEST(PathText, Join) {
  EXPECT_EQ(path_join("", ""), "");
  EXPECT_EQ(path_join("a/", ""), "a");
  EXPECT_EQ(path_join("", "b/"), "b");
  EXPECT_EQ(path_join("a/", "/b"), "a/b");
  EXPECT_EQ(path_join("/x", "../y"), "/y");
  EXPECT_EQ(path_join("/x", "/abs"), "/x/abs");
}

// The base directory is the first non-empty one of home, user_home and cwd. If .config/pelzan does
// not exist below it, a UTF-8 xdg_config_home takes over. An invalid byte in home is replaced by
// U+FFFD, but in xdg_config_home it makes the value ignored.
TEST(PathFromEnv, HomeDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / ".config/pelzan");
  const std::string missing = tmp / "nobody";

  const struct {
    const char* name;
    PathEnv env;
    std::string want;
  } cases[] = {
      {"home without config dir", {.home = missing}, missing + "/.config/pelzan"},
      {"xdg replaces a missing dir", {.home = missing, .xdg_config_home = "/etc"}, "/etc/pelzan"},
      {"existing dir ignores xdg", {.home = tmp.str(), .xdg_config_home = "/etc"}, tmp / ".config/pelzan"},
      {"non-utf8 xdg ignored", {.home = missing, .xdg_config_home = "/e\xff"}, missing + "/.config/pelzan"},
      {"empty home uses passwd", {.home = "", .user_home = "/u", .cwd = "/w"}, "/u/.config/pelzan"},
      {"empty passwd uses cwd", {.user_home = "", .cwd = "/w"}, "/w/.config/pelzan"},
      {"nothing at all", {}, ".config/pelzan"},
      {"non-utf8 home replaced", {.home = "/h\xff/x"}, "/h\xEF\xBF\xBD/x/.config/pelzan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path p = Path::from_env(c.env);
    EXPECT_EQ(p.home_dir(), c.want);
    EXPECT_EQ(p.config_file(), "config.yaml");
  }
}

// The accepted spellings are a fixed set, not a case-blind match: "TRUE", "true" and "True" count,
// "tRUE" does not. Surrounding spaces are not trimmed.
TEST(PathFromEnv, SkipCheckValues) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},     {"t", true},   {"T", true},  {"TRUE", true},        {"true", true}, {"True", true},
      {"yes", false},  {"on", false}, {"2", false}, {"0", false},          {"f", false},   {"False", false},
      {"tRUE", false}, {" 1", false}, {"", false},  {std::nullopt, false},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(Path::from_env(PathEnv{.home = "/h", .skip_safe_path_check = value}).skip_check(), want)
        << value.value_or("<unset>");
  }
}

// Entries are split at ':', trimmed of white space including U+3000, and dropped when empty. They
// are not cleaned, so "/b/" keeps its final slash.
TEST(PathFromEnv, SafeRoots) {
  using Roots = std::vector<std::string>;
  const std::pair<std::optional<std::string>, Roots> cases[] = {
      {":/data: /mnt/usb :", Roots{"/data", "/mnt/usb"}},
      {"\xE3\x80\x80/a\t:/b/", Roots{"/a", "/b/"}},
      {"::", Roots{}},
      {"/ok:/bad\xff", Roots{}},  // not UTF-8: ignored as a whole
      {std::nullopt, Roots{}},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(Path::from_env(PathEnv{.home = "/h", .safe_paths = value}).safe_roots(), want)
        << value.value_or("<unset>");
  }
}

// The process environment reaches from_env through PathEnv::from_process.
TEST(PathFromEnv, ReadsProcessEnvironment) {
  TempDir tmp;
  // Copies the value, because a later setenv may invalidate the pointer that getenv returned.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const std::array<const char*, 4> names = {"HOME", "XDG_CONFIG_HOME", "SAFE_PATHS", "SKIP_SAFE_PATH_CHECK"};
  std::array<std::optional<std::string>, 4> old;
  for (std::size_t i = 0; i < names.size(); ++i) old[i] = saved(names[i]);

  ::setenv("HOME", tmp.str().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "xdg").c_str(), 1);
  ::setenv("SAFE_PATHS", "/srv:/opt", 1);
  ::setenv("SKIP_SAFE_PATH_CHECK", "t", 1);
  const Path p = Path::from_env();
  // Restoring happens right after from_env, since the expectations below read only p.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A variable that was unset is removed again; setting it to "" would leave it defined.
    old[i] ? ::setenv(names[i], old[i]->c_str(), 1) : ::unsetenv(names[i]);
  }

  // The XDG directory wins here because the temporary HOME has no .config/pelzan in it.
  EXPECT_EQ(p.home_dir(), tmp / "xdg/pelzan");
  EXPECT_EQ(p.safe_roots(), (std::vector<std::string>{"/srv", "/opt"}));
  EXPECT_TRUE(p.skip_check());
}

// Nothing exists at this path, so the tests using it depend on spelling alone and leave nothing on
// disk.
constexpr std::string_view kHome = "/nonexistent-vexa-root/.config/pelzan";

// An absolute path comes back untouched, ".." included, while a relative one is joined to home and
// cleaned. home_join cleans as well: "rules" with "../x" climbs out of the subdirectory and lands
// directly in home.
TEST(PathRules, ResolveAndJoins) {
  const Path p(std::string(kHome), {}, false);
  EXPECT_EQ(p.resolve("/etc/x/../y"), "/etc/x/../y");
  EXPECT_EQ(p.resolve("a/../b"), std::string(kHome) + "/b");
  EXPECT_EQ(p.resolve(""), kHome);
  EXPECT_EQ(p.home_join("proxies", "a.yaml"), std::string(kHome) + "/proxies/a.yaml");
  EXPECT_EQ(p.home_join("rules", "../x"), std::string(kHome) + "/x");
  EXPECT_EQ(p.cache(), std::string(kHome) + "/cache.db");
}

// Paths that do not exist are judged lexically.
TEST(PathRules, IsSafePathLexical) {
  const std::string home(kHome);
  const struct {
    std::vector<std::string> roots;
    std::string path;
    bool want;
  } cases[] = {
      {{}, home + "/sub/f", true},
      {{}, home, true},
      {{}, home + "/", true},
      {{}, "sub/f", true},
      {{}, "../pelzan/f", true},
      {{}, home + "2/f", false},
      {{}, "/etc/passwd", false},
      {{}, home + "/../x", false},
      {{}, "../../x", false},
      {{"/"}, "/etc/passwd", true},
      {{"etc"}, "/etc/passwd", false},  // a relative root never holds an absolute path
      {{"/srv/x/"}, "/srv/x/y", true},
      {{"/srv/x"}, "/srv/xy", false},
      {{"/srv/a", "/srv/b"}, "/srv/b/c", true},
      {{"/srv/a/../b"}, "/srv/b/c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Path(home, c.roots, false).is_safe_path(c.path), c.want);
  }
  // The third argument turns the check off, so even a path outside home passes.
  EXPECT_TRUE(Path(home, {}, true).is_safe_path("/etc/passwd"));
}

TEST(PathRules, RelativeHome) {
  // Relative home and relative paths compare with each other, not with
  // absolute ones.
  const Path p("rel/home", {}, false);
  EXPECT_TRUE(p.is_safe_path("f"));
  EXPECT_FALSE(p.is_safe_path("../f"));
  EXPECT_FALSE(p.is_safe_path("/rel/home/f"));
}

TEST(PathRules, IsSafePathFollowsLinks) {
  TempDir tmp;
  const std::string home = tmp / "home";
  fs::create_directories(home + "/sub");
  // This directory is a sibling of home, so a link leading here leaves home.
  fs::create_directories(tmp / "outside");
  touch(home + "/config.yaml");
  fs::create_directory_symlink(tmp / "outside", home + "/out");
  fs::create_directory_symlink(home + "/sub", home + "/in");
  // A relative link target is read from the directory that holds the link: "sub" means home/sub,
  // and "../outside" below means the sibling directory.
  fs::create_directory_symlink("sub", home + "/in_rel");
  fs::create_directory_symlink("../outside", home + "/out_rel");
  // The target does not exist but would lie outside home, so the link is refused rather than
  // treated as a missing file inside home.
  fs::create_symlink(tmp / "outside/missing", home + "/dangling");
  // A link to itself never resolves to a place, and the check refuses it.
  fs::create_symlink(home + "/loop", home + "/loop");
  fs::create_symlink("/etc/passwd", home + "/passwd");

  const Path p(home, {}, false);
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"config.yaml", true},
      {home + "/config.yaml", true},
      {"new/dir/file", true},
      {"in/f", true},
      {"in_rel/f", true},
      {"in", true},
      {"out", false},
      {"out/f", false},
      {"out_rel/f", false},
      {home + "/out/f", false},
      {"dangling", false},
      {"passwd", false},
      {"loop", false},
      // In an absolute path ".." after a link climbs from the link's target,
      // as open() would.
      {home + "/in/../config.yaml", true},
      {home + "/out/../home/config.yaml", true},
      {home + "/out/../x", false},
      // A relative path is cleaned when it is joined to home (resolve does
      // the same before anything opens it), so its ".." is lexical.
      {"out/../x", true},
      // A missing component does not hide a link met after climbing back.
      {"missing/../out/f", false},
  };
  // Take home/out/../x: out leads to tmp/outside, ".." climbs to tmp, and tmp/x is not in home.
  // With home/config.yaml as the ending, the same climb comes back inside and passes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(p.is_safe_path(c.path), c.want);
  }
  // Skipping the check skips it for links too.
  EXPECT_TRUE(Path(home, {}, true).is_safe_path("out/f"));
}

TEST(PathRules, RootsReachedThroughLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "real/home");
  fs::create_directories(tmp / "data");
  fs::create_directory_symlink(tmp / "real/home", tmp / "home_link");
  fs::create_directory_symlink(tmp / "data", tmp / "data_link");

  // The home and a safe root named through links hold what lies in their
  // targets, however the path is spelled.
  const Path p(tmp / "home_link", {tmp / "data_link"}, false);
  EXPECT_TRUE(p.is_safe_path("f"));
  EXPECT_TRUE(p.is_safe_path(tmp / "real/home/f"));
  EXPECT_TRUE(p.is_safe_path(tmp / "data/f"));
  EXPECT_TRUE(p.is_safe_path(tmp / "data_link/f"));
  // The parent of the link's target is not covered, only the target and what lies below it.
  EXPECT_FALSE(p.is_safe_path(tmp / "real/f"));
}

// Home comes first in the list, then the safe roots exactly as they were given, with spaces
// between.
TEST(PathRules, NotSafeText) {
  EXPECT_EQ(Path("/h/.config/pelzan", {}, false).err_not_safe_path("/etc/passwd"),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [/h/.config/pelzan]");
  EXPECT_EQ(Path("/h", {"/data", "/mnt/usb/"}, false).err_not_safe_path("x"),
            "path is not subpath of home directory or SAFE_PATHS: x \n allowed paths: [/h /data /mnt/usb/]");
}

// Names are matched without regard to case, and among several matches the first in byte order
// wins: "C" (0x43) sorts before "g" (0x67), so Country.mmdb beats geoip.nuvodb. The result keeps
// the spelling found on disk. If no regular file matches, the lookup returns a default name,
// whether or not such a file exists.
TEST(PathGeodata, FindHomeFile) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    // A member pointer lets one table drive the four lookups, each of which takes no argument.
    std::string (Path::*lookup)() const;
    std::string want;
  } cases[] = {
      {"upper case sorts first", {"geoip.nuvodb", "Country.mmdb"}, {}, &Path::mmdb, "Country.mmdb"},
      {"byte order among spellings", {"geoip.nuvodb", "GEOIP.nuvodb"}, {}, &Path::mmdb, "GEOIP.nuvodb"},
      {"spelled as on disk", {"country.MMDB"}, {}, &Path::mmdb, "country.MMDB"},
      {"directories skipped", {}, {"Country.mmdb"}, &Path::mmdb, "geoip.nuvodb"},
      {"no candidate", {"other.db"}, {}, &Path::mmdb, "geoip.nuvodb"},
      {"asn", {"asn.mmdb"}, {}, &Path::asn, "asn.mmdb"},
      {"asn default", {}, {}, &Path::asn, "ASN.mmdb"},
      {"geoip dat", {"geoip.DAT", "GeoSite.dat"}, {}, &Path::geoip_dat, "geoip.DAT"},
      {"geosite dat", {"geosite.dat"}, {}, &Path::geosite_dat, "geosite.dat"},
      {"geosite default", {}, {"GeoSite.dat"}, &Path::geosite_dat, "GeoSite.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory, since files left from an earlier one would become
    // candidates.
    TempDir home;
    for (const auto& f : c.files) touch(home / f);
    for (const auto& d : c.dirs) fs::create_directory(home / d);
    const Path p(home.str(), {}, false);
    EXPECT_EQ((p.*c.lookup)(), home / c.want);
  }

  // An unlistable home gives the default name.
  const Path missing(std::string(kHome), {}, false);
  EXPECT_EQ(missing.mmdb(), std::string(kHome) + "/geoip.nuvodb");
  EXPECT_EQ(missing.geoip_dat(), std::string(kHome) + "/GeoIP.dat");
}

}  // namespace
}  // namespace vexa::constant
