// Floating-point numbers for the records that hold them (timings in
// milliseconds). Kept apart from the codecs every record uses: only the
// formats with such numbers include it, and without it Codec<double> does not
// exist, so no record can use it unseen.
#pragma once

#include "utils/json/codec.hpp"

namespace vantrel::utils::json {

// Any JSON number; written in its shortest round-trip form ("8800.0").
template <>
struct Codec<double> {
  static Status read(const Value& v, double& out, ReadCtx) {
    if (!v.is_number()) return error(invalid_type(v, "f64"));
    out = v.get<double>();
    return {};
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

}  // namespace vantrel::utils::json
