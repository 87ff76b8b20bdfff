// Percent-decoding of URL text, as the URL standard defines it for a
// component: the raw bytes a client meant by "%20", "%23" or "%2F".
#pragma once

#include <string>
#include <string_view>

namespace vantrel::utils {

// Each "%" followed by two hexadecimal digits becomes the byte they name;
// every other byte, a "%" without two digits after it included, is kept.
// Decodes once: "%2541" gives "%41". The result may be any bytes.
std::string percent_decode(std::string_view s);

}  // namespace vantrel::utils
