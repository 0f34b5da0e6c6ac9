// Facts about the operating system and this process's account.
//
//   operatingSystemVersionString()  the system's version as one line of text for people and for
//                       the vendor's records (the platform's process information
//                       `operatingSystemVersionString`): here the kernel's name and release,
//                       "Linux 6.1.0-13-amd64"; "unknown" when the system does not say.
//   memberOfAnyGroup(names)  this process acts as a member of one of the named groups (its
//                       effective group or a supplementary one); a name the system does not know
//                       names no group.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace norvale::app::platform {

std::string operatingSystemVersionString();
bool memberOfAnyGroup(std::initializer_list<std::string_view> names);

}  // namespace norvale::app::platform
