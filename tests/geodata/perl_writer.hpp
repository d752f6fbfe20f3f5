// MaxMind DB fixtures written at test time by Debian's MaxMind::DB::Writer
// (libmaxmind-db-writer-perl); no database file is kept in the tree.
#pragma once

#include <optional>
#include <string>

#include "support/process.hpp"

namespace vexa::geodata::test {

// Whether perl can load the writer; the reason to skip otherwise.
inline std::optional<std::string> perl_writer_missing() {
  const auto perl = testing::find_program("perl");
  if (!perl) return "perl is not installed";
  const auto r = testing::run_command({*perl, "-MMaxMind::DB::Writer::Tree", "-e", "1"});
  if (r.status != 0) return "MaxMind::DB::Writer is not installed (libmaxmind-db-writer-perl)";
  return std::nullopt;
}

// Runs a perl body with $tree already made; `inserts` are perl statements.
inline std::string write_mmdb(const std::string& path, int ip_version, int record_size, const std::string& type,
                              const std::string& inserts) {
  const std::string script =
      "use strict; use warnings; use MaxMind::DB::Writer::Tree;\n"
      "my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',\n"
      "  autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string');\n"
      "my $tree = MaxMind::DB::Writer::Tree->new(ip_version => " +
      std::to_string(ip_version) + ", record_size => " + std::to_string(record_size) + ", database_type => '" + type +
      "', languages => ['en'], description => {en => 'vexa test'}, remove_reserved_networks => 0,\n"
      "  map_key_type_callback => sub { $types{$_[0]} });\n" +
      inserts + "open my $fh, '>:raw', $ARGV[0] or die $!; $tree->write_tree($fh); close $fh or die $!;\n";
  const auto r = testing::run_command({testing::find_program("perl").value_or("/usr/bin/perl"), "-e", script, path});
  return r.status == 0 ? std::string() : "perl writer failed: " + r.err;
}

}  // namespace vexa::geodata::test
