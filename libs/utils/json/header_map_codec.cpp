#include "utils/json/header_map_codec.hpp"

#include "utils/json/errors.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::utils::json {

Status Codec<HeaderMap>::read(const Value& v, HeaderMap& out, ReadCtx c) {
  if (!v.is_object()) return error(invalid_type(v, "a map"));
  out.clear();
  out.reserve(v.size());
  for (const auto& [k, e] : v.items()) {
    std::string value;
    if (auto s = Codec<std::string>::read(e, value, c); !s) return s;
    out.emplace_back(k, std::move(value));
  }
  return {};
}

void Codec<HeaderMap>::write(Writer& w, const HeaderMap& headers) {
  w.begin_object();
  for (const auto& [name, value] : headers) {
    w.key(name);
    w.string(value);
  }
  w.end_object();
}

}  // namespace vantrel::utils::json
