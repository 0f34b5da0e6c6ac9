/*
 * Checks, before the first core call, that the loaded core library was built from the same
 * interface as this binding, by comparing the core's contract version and one checksum per
 * function with an expected contract. The expected contract starts as the generated one and can be
 * replaced through setExpectedBindingContract only until the check takes its copy.
 * ensureCoreBindingInitialized runs the check once and registers the delegate callback table when
 * it passes; on a mismatch it stops the process, on that call and on every later one.
 */
#include "norvale_core/init.h"

#include <atomic>
#include <mutex>
#include <string>

#include "internal.h"
#include "norvale_core/codec.h"

namespace norvale::bindings {

namespace bc = binding_contract;

namespace {

using ChecksumExport = uint16_t (*)();

// The core's checksum exports, in the order of the shared table.
#define NORVALE_BINDINGS_CHECKSUM_EXPORT(name, signature) &bc::norvale_core_binding_checksum_##name,
constexpr ChecksumExport kChecksumExports[] = {NORVALE_BINDING_CHECKED_FUNCTIONS(NORVALE_BINDINGS_CHECKSUM_EXPORT)};
#undef NORVALE_BINDINGS_CHECKSUM_EXPORT
// The macro expansion must yield one export per checked function, in the same order, because index
// i pairs an export with kCheckedFunctions[i].
static_assert(std::size(kChecksumExports) == bc::kCheckedFunctions.size());

std::mutex g_expected_mu;
BindingContract g_expected = generatedBindingContract();
bool g_checked = false;

std::once_flag g_once;
std::atomic<bool> g_ready{false};  // the check passed: every later call returns at once
BindingInitState g_state = BindingInitState::ok;
std::string g_mismatch;  // the first function whose checksum differs

}  // namespace

BindingContract generatedBindingContract() { return BindingContract{bc::kContractVersion, bc::kChecksums}; }

void setExpectedBindingContract(const BindingContract& contract) {
  std::lock_guard lock(g_expected_mu);
  if (g_checked) fatalError("the binding's expected contract was replaced after the first call into the core");
  g_expected = contract;
}

BindingCheck checkBindingContract(const BindingContract& expected) {
  // The version is compared first, and a mismatch there names no function. Otherwise the first
  // differing checksum decides: a mismatch only at index 2 reports kCheckedFunctions[2].name.
  if (bc::norvale_core_binding_contract_version() != expected.contractVersion) {
    return {BindingInitState::contractVersionMismatch, {}};
  }
  for (size_t i = 0; i < std::size(kChecksumExports); ++i) {
    if (kChecksumExports[i]() != expected.checksums[i]) {
      return {BindingInitState::apiChecksumMismatch, bc::kCheckedFunctions[i].name};
    }
  }
  return {BindingInitState::ok, {}};
}

void ensureCoreBindingInitialized() {
  if (g_ready.load(std::memory_order_acquire)) return;
  std::call_once(g_once, [] {
    BindingContract expected;
    {
      std::lock_guard lock(g_expected_mu);
      g_checked = true;
      expected = g_expected;
    }
    const BindingCheck check = checkBindingContract(expected);
    g_state = check.state;
    g_mismatch = std::string(check.function);
    if (g_state == BindingInitState::ok) {
      internal::registerShellDelegateCallbackTable();
      g_ready.store(true, std::memory_order_release);
    }
  });
  // A failed check leaves g_ready false, so each later call comes back to this switch and stops
  // the process again.
  switch (g_state) {
    case BindingInitState::ok:
      return;
    case BindingInitState::contractVersionMismatch:
      fatalError(
          "NorvaleCore binding contract version mismatch: the application's binding and the core library were "
          "built from different interface versions. Clean and rebuild the project.");
    case BindingInitState::apiChecksumMismatch:
      fatalError("NorvaleCore binding checksum mismatch (" + g_mismatch +
                 "): the application's binding and the core library were built from different interface "
                 "descriptions. Clean and rebuild the project.");
  }
}

}  // namespace norvale::bindings
