// Certificates as PEM text, and the authority certificates among the bundle's resources.
//
//   pemToDer                   every "CERTIFICATE" block of a text, in text order: the markers
//                              match exactly; the body loses all white space and must then be
//                              strict base64 (a block that is not is skipped); a BEGIN without
//                              a later END ends the scan. The bytes are not checked to be a
//                              certificate. (The core has a PEM reader of its own with other
//                              rules; the two are kept apart on purpose.)
//   bundledRootCADer           the blocks of the resource "NorvaleRootCA.crt", read anew each
//                              call; empty when it is missing or not UTF-8.
//   resourceAuthoritySubjects  the normalized subject of every certificate in
//                              "NorvaleClientCA.crt" then "NorvaleRootCA.crt", in file order,
//                              built on first use and kept for the rest of the process (the
//                              first caller's bundle counts). Empty without the files, which
//                              turns the client identity's issuer filter off.
// Nothing here logs or fails loudly. Callable from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/environment.h"

namespace norvale::app::identity {

std::vector<platform::Bytes> pemToDer(std::string_view text);

// `bundle` is the application's environment: its resource folder is the main bundle's.
std::vector<platform::Bytes> bundledRootCADer(const platform::AppEnvironment& bundle);

std::vector<platform::Bytes> resourceAuthoritySubjects(const platform::AppEnvironment& bundle);

// Forgets the kept subjects, so the next call builds them again. For tests only.
void resetResourceAuthoritySubjectsForTesting();

}  // namespace norvale::app::identity
