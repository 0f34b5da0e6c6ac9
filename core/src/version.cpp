/*
 * Reads version texts into lists of numbers and compares them to decide whether an update is
 * offered, forced, skipped or held back. parse feeds compare through is_newer and is_forced, and
 * decide applies the minimum rule first, then newness, the skip and the patch rule in that order.
 */
#include "version.h"

#include <algorithm>
#include <optional>

#include "utf8.h"

namespace norvale::version {

namespace {

// A decimal number with an optional leading "+"; nothing for anything else or above 2^32 - 1.
std::optional<uint32_t> component(std::string_view piece) {
  // Only one "+" is dropped, and "+" alone leaves an empty piece that yields nothing.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value never exceeds 4294967295 * 10 + 9 before it is
    // refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// -1, 0 or 1 as a compares below, equal to or above b.
int compare(const Version& a, const Version& b) {
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0".
  const size_t n = std::max(a.components.size(), b.components.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = i < a.components.size() ? a.components[i] : 0;
    const uint32_t y = i < b.components.size() ? b.components[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

Version parse(std::string_view text) {
  text = utf8::trim(text);
  // With no "-" find returns npos and the whole text is kept; "2.1-beta" becomes "2.1".
  text = text.substr(0, text.find('-'));
  Version v;
  while (true) {
    const size_t dot = text.find('.');
    auto value = component(text.substr(0, dot));
    // An unreadable piece becomes 0 and the loop runs at least once, so components is never empty:
    // "1..3" gives 1, 0, 3, and "" gives one 0 with valid false.
    v.components.push_back(value.value_or(0));
    v.valid = v.valid || value.has_value();
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool is_newer(std::string_view base, std::string_view candidate) {
  return compare(parse(candidate), parse(base)) > 0;
}

bool is_forced(std::string_view current, std::string_view minimum) {
  const Version min = parse(minimum);
  return min.valid && compare(parse(current), min) < 0;
}

bool is_minor_or_major(std::string_view current, std::string_view candidate) {
  const Version cur = parse(current);
  const Version cand = parse(candidate);
  // Index 0 always exists because parse pushes at least one component.
  if (cand.components[0] != cur.components[0]) return cand.components[0] > cur.components[0];
  // A candidate with no minor component never counts: current "2.5" against candidate "2" returns
  // false.
  if (cand.components.size() < 2) return false;
  const uint32_t cur_minor = cur.components.size() >= 2 ? cur.components[1] : 0;
  return cand.components[1] > cur_minor;
}

std::string_view wire_text(Decision decision) {
  switch (decision) {
    case Decision::UpToDate: return "up_to_date";
    case Decision::Available: return "available";
    case Decision::Forced: return "forced";
    case Decision::ForcedUnavailable: return "forced_unavailable";
    case Decision::Skipped: return "skipped";
    case Decision::PatchSuppressed: return "patch_suppressed";
  }
  // Reached only with a value outside the enumerators.
  return "up_to_date";
}

Decision decide(std::string_view current, std::string_view manifest, std::string_view minimum,
                std::string_view skipped, bool patch_suppressed) {
  // Computed first because the minimum rule needs it to choose between Forced and
  // ForcedUnavailable.
  const bool newer = is_newer(current, manifest);
  if (is_forced(current, minimum)) return newer ? Decision::Forced : Decision::ForcedUnavailable;
  if (!newer) return Decision::UpToDate;
  const std::string_view skip = utf8::trim(skipped);
  // An empty skip never matches, and the texts are compared, not the parsed numbers, so a skipped
  // "1.2" does not match a manifest "1.2.0".
  if (!skip.empty() && equal_ignoring_ascii_case(skip, utf8::trim(manifest))) return Decision::Skipped;
  if (patch_suppressed && !is_minor_or_major(current, manifest)) return Decision::PatchSuppressed;
  return Decision::Available;
}

}  // namespace norvale::version
