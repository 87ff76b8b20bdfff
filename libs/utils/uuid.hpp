// Random version-4 UUIDs in the 36-character lower-case hyphenated form: connection
// ids, body file names, breakpoint hit ids. Each thread draws from its own buffer
// of operating-system randomness, so making an id takes no lock.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::utils {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b.
std::string uuid_v4();
// `prefix` followed by the 32 digits of a new one in upper case, without
// hyphens ("SES4F0B...").
std::string prefixed_uuid_v4(std::string_view prefix);

// The hyphenated 8-4-4-4-12 form with hexadecimal digits of either case.
bool is_uuid(std::string_view text) noexcept;

}  // namespace vantrel::utils
