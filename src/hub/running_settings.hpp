// Process-wide settings that a configuration apply writes, the controller's
// configuration patch may change, and nothing else owns yet: the IPv6
// switch and the find-process mode (the geodata settings belong to the
// geodata area). Plain atomic words: readers may see the old or the new
// value for a moment.
//
// Also the reload seam: what a reload through the controller needs from
// the start-up apply (the runtime services) and what the controller reports
// of the last applied document, recorded after the first apply and taken
// away when shutdown begins. Only the reported text of the document is
// kept, so a large document's memory is still handed back after start-up.
#pragma once

#include <memory>
#include <optional>

#include "config/raw_config.hpp"
#include "constant/metadata.hpp"
#include "rt/runtime_services.hpp"

namespace vexa::hub {

// `ipv6: false` in the document sets it.
void set_ipv6_disabled(bool disabled);
bool ipv6_disabled();

void set_find_process_mode(constant::FindProcessMode mode);
constant::FindProcessMode find_process_mode();

// Writes both from a document (called by apply_config).
void apply_running_settings(const config::RawConfig& raw);

struct ReloadSeam {
  rt::RuntimeServices services;
  std::string global_client_fingerprint;
};

void install_reload_seam(ReloadSeam seam);
// Takes the seam away (shutdown); later reloads are refused.
void remove_reload_seam();
// A copy, or none when no seam is recorded.
std::optional<ReloadSeam> reload_seam();
// Records what is kept of a reloaded document; false when the seam was
// taken away meanwhile.
bool record_reloaded_document(const config::RawConfig& document);

}  // namespace vexa::hub
