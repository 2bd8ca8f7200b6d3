#pragma once

#include <string>
#include <string_view>

namespace murvek {

// The one spelling of an entry's place below the folder it is unpacked into: components joined
// by single slashes, empty and `.` components dropped, `..` taking back the one before it, no
// slash at either end. "./data/x", "data//x" and "data/./x" are all "data/x". Record, manifest,
// plan and deletes compare names only in this form. Empty for a name that climbs above the
// folder (usable_name refuses those) or names the folder itself.
std::string normal_entry_name(std::string_view name);

}  // namespace murvek
