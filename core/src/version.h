// Update decision: whether a host should offer, force or hold back the version an update
// manifest offers. Version texts are read leniently (a list of unsigned 32-bit components; a
// "-suffix" is ignored and an unreadable component counts as 0), so every shell decides the same
// way for the same texts. Pure functions; nothing fails.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace norvale::version {

struct Version {
  std::vector<uint32_t> components;  // never empty
  bool valid = false;                // at least one component was a number
};

// Trims white space, cuts at the first "-", splits at "."; each piece is a decimal number up to
// 4294967295 with an optional leading "+", anything else counts as 0.
Version parse(std::string_view text);

// The candidate compares above the base, position by position, a missing component being 0.
bool is_newer(std::string_view base, std::string_view candidate);
// The current version is below a valid minimum; an unreadable minimum never forces.
bool is_forced(std::string_view current, std::string_view minimum);
// The candidate raises the major component, or keeps it and raises the minor one.
bool is_minor_or_major(std::string_view current, std::string_view candidate);

enum class Decision : uint8_t {
  UpToDate = 0,
  Available = 1,
  Forced = 2,             // below the minimum and the manifest offers something newer
  ForcedUnavailable = 3,  // below the minimum but nothing newer is offered
  Skipped = 4,            // the user skipped exactly this version
  PatchSuppressed = 5,    // only a patch release while patch releases are held back
};

// "up_to_date", "available", "forced", "forced_unavailable", "skipped", "patch_suppressed".
std::string_view wire_text(Decision decision);

// The minimum wins over the skip and patch rules.
Decision decide(std::string_view current, std::string_view manifest, std::string_view minimum,
                std::string_view skipped, bool patch_suppressed);

}  // namespace norvale::version
