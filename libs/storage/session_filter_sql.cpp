#include "storage/session_filter_sql.hpp"

#include "storage/url_index.hpp"

#include <array>
#include <limits>
#include <utility>

namespace vantrel::storage::detail {

namespace {

// Seconds from outside as a bound time; beyond the 64-bit signed range a bound
// means "later than anything stored".
std::int64_t time_bound(std::uint64_t secs) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(secs > kMax ? kMax : secs);
}

// The rows whose URL holds the domain filter, as the URL index finds them.
constexpr std::string_view kIndexedUrlCondition =
    "\"sessions\".rowid IN (SELECT \"session_urls\".rowid FROM \"session_urls\" WHERE \"session_urls\".\"url\" LIKE ?)";

// A LIKE pattern that finds `text` as it is: its own %, _ and \ escaped.
std::string like_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// "(?, ?, ...)" for `n` values.
std::string placeholders(std::size_t n) {
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  out += ')';
  return out;
}

template <class Values>
bool asked_list(const std::optional<Values>& values) {
  return values && !values->empty();
}

// A text condition that a list fills: `expr IN (...)`, the values bound as given.
void append_in(std::vector<std::string>& conditions, std::vector<SqlValue>& binds, std::string_view expr,
               const std::vector<std::string>& values) {
  conditions.push_back(std::string(expr) + " IN " + placeholders(values.size()));
  for (const auto& v : values) binds.emplace_back(v);
}

constexpr std::string_view kLikeEscape = " ESCAPE '\\'";

// The user's marks on a row, as the session screen reads them: text that is
// not blank.
constexpr std::string_view kHasNote = "TRIM(COALESCE(\"sessions\".\"note\", '')) <> ''";
constexpr std::string_view kHasColors = "TRIM(COALESCE(\"sessions\".\"colors\", '')) <> ''";

// The row's resource type as the session screen reads it: a script or a
// style sheet by its response's Content-Type (the stored class counts them as
// text or binary), else the stored class, where a body's storage kind is none.
// Only headers that hold "script" or "css" are parsed: the stored headers are
// our own JSON, which escapes no letter.
constexpr std::string_view kRowResourceType =
    "COALESCE(CASE WHEN (\"sessions\".\"response_headers\" LIKE '%script%' OR \"sessions\".\"response_headers\" "
    "LIKE '%css%') AND json_valid(\"sessions\".\"response_headers\") THEN (SELECT CASE WHEN \"h\".\"value\" LIKE "
    "'%javascript%' OR \"h\".\"value\" LIKE '%ecmascript%' THEN 'javascript' WHEN \"h\".\"value\" LIKE '%text/css%' "
    "THEN 'stylesheet' END FROM json_each(\"sessions\".\"response_headers\") AS \"h\" WHERE LOWER(\"h\".\"key\") = "
    "'content-type' AND \"h\".\"type\" = 'text' LIMIT 1) END, CASE WHEN LOWER(TRIM(COALESCE("
    "\"sessions\".\"resource_type\", ''))) IN ('memory', 'file', 'none', 'streaming') THEN '' ELSE "
    "LOWER(TRIM(COALESCE(\"sessions\".\"resource_type\", ''))) END)";

std::string flag_condition(std::string condition, bool wanted) {
  return wanted ? condition : "NOT (" + condition + ")";
}

// The screen's questions (see SessionQuery), in their declaration order.
void append_screen_conditions(std::vector<std::string>& conditions, std::vector<SqlValue>& binds,
                              const core::SessionQuery& filter, bool search_indexed) {
  if (filter.search && search_indexed) {
    // The URL through its trigram index, the short columns through their own
    // indexes: no wide row is read to find the matches.
    std::string any = "\"sessions\".rowid IN (SELECT \"session_urls\".rowid FROM \"session_urls\" WHERE "
                      "\"session_urls\".\"url\" LIKE ?";
    binds.emplace_back("%" + *filter.search + "%");
    const std::string pattern = "%" + like_escaped(*filter.search) + "%";
    for (const std::string_view column : {"method", "process_name", "client_ip", "domain"}) {
      any += " UNION SELECT \"sessions\".rowid FROM \"sessions\" WHERE \"sessions\".\"";
      any += column;
      any += "\" LIKE ?";
      any += kLikeEscape;
      binds.emplace_back(pattern);
    }
    any += ')';
    conditions.push_back(std::move(any));
  } else if (filter.search) {
    const std::string pattern = "%" + like_escaped(*filter.search) + "%";
    std::string any;
    for (const std::string_view column : {"url", "method", "process_name", "client_ip", "domain"}) {
      if (!any.empty()) any += " OR ";
      any += "\"sessions\".\"";
      any += column;
      any += "\" LIKE ?";
      any += kLikeEscape;
      binds.emplace_back(pattern);
    }
    conditions.push_back(std::move(any));
  }
  if (asked_list(filter.domains)) {
    // The side list shows a domain without its port or brackets; the row
    // keeps the form it was recorded in.
    std::string any;
    for (const auto& d : *filter.domains) {
      if (!any.empty()) any += " OR ";
      any += "\"sessions\".\"domain\" = ? OR \"sessions\".\"domain\" LIKE ?";
      any += kLikeEscape;
      any += " OR \"sessions\".\"domain\" = ? OR \"sessions\".\"domain\" LIKE ?";
      any += kLikeEscape;
      binds.emplace_back(d);
      binds.emplace_back(like_escaped(d) + ":%");
      binds.emplace_back("[" + d + "]");
      binds.emplace_back("[" + like_escaped(d) + "]:%");
    }
    conditions.push_back(std::move(any));
  }
  if (asked_list(filter.process_names)) append_in(conditions, binds, "\"sessions\".\"process_name\"", *filter.process_names);
  if (asked_list(filter.client_ips)) append_in(conditions, binds, "\"sessions\".\"client_ip\"", *filter.client_ips);
  if (asked_list(filter.methods)) {
    append_in(conditions, binds,
              "(CASE WHEN UPPER(\"sessions\".\"protocol\") = 'CONNECT' THEN 'CONNECT' ELSE "
              "UPPER(\"sessions\".\"method\") END)",
              *filter.methods);
  }
  if (asked_list(filter.status_codes)) {
    conditions.push_back("\"sessions\".\"status_code\" IN " + placeholders(filter.status_codes->size()));
    for (const auto code : *filter.status_codes) binds.emplace_back(std::int64_t{code});
  }
  if (filter.status_range) {
    conditions.push_back("\"sessions\".\"status_code\" >= ? AND \"sessions\".\"status_code\" <= ?");
    binds.emplace_back(std::int64_t{(*filter.status_range)[0]});
    binds.emplace_back(std::int64_t{(*filter.status_range)[1]});
  }
  if (asked_list(filter.resource_types)) append_in(conditions, binds, kRowResourceType, *filter.resource_types);
  if (asked_list(filter.rule_ids)) {
    // A rule is stored as its record, or (older rows) as its id alone.
    conditions.push_back(
        "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(\"sessions\".\"matched_rules\") THEN "
        "\"sessions\".\"matched_rules\" ELSE '[]' END) AS \"rule\" WHERE (CASE WHEN \"rule\".\"type\" = 'text' THEN "
        "TRIM(\"rule\".\"value\") WHEN \"rule\".\"type\" = 'object' THEN TRIM(json_extract(\"rule\".\"value\", "
        "'$.rule_id')) END) IN " +
        placeholders(filter.rule_ids->size()) + ")");
    for (const auto& id : *filter.rule_ids) binds.emplace_back(id);
  }
  if (asked_list(filter.dns_sources)) {
    // Either spelling of a source names it.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kNames{
        {{"global_config", "GlobalConfig"}, {"rule", "Rule"}, {"system_resolver", "SystemResolver"}}};
    std::vector<std::string> names;
    for (const auto& source : *filter.dns_sources) {
      names.push_back(source);
      for (const auto& [snake, camel] : kNames) {
        if (source == snake) names.emplace_back(camel);
        if (source == camel) names.emplace_back(snake);
      }
    }
    append_in(conditions, binds, "\"sessions\".\"dns_source\"", names);
  }
  if (filter.is_saved) {
    conditions.push_back(flag_condition(
        "\"sessions\".\"is_important\" = 1 OR " + std::string(kHasNote) + " OR " + std::string(kHasColors),
        *filter.is_saved));
  }
  if (filter.has_note) conditions.push_back(flag_condition(std::string(kHasNote), *filter.has_note));
  if (filter.has_colors) conditions.push_back(flag_condition(std::string(kHasColors), *filter.has_colors));
}

}  // namespace

utils::Result<void> bind_all(Statement& st, const std::vector<SqlValue>& values) {
  int index = 1;
  for (const auto& v : values) {
    auto r = std::holds_alternative<std::int64_t>(v) ? st.bind(index, std::get<std::int64_t>(v))
                                                     : st.bind(index, std::string_view(std::get<std::string>(v)));
    if (!r) return r;
    ++index;
  }
  return {};
}

// The filter asks one of the session screen's own questions.
bool asks_screen_questions(const core::SessionFilter& filter) {
  if (!filter.query) return false;
  const core::SessionQuery& f = *filter.query;
  return f.search || f.domains || f.process_names || f.client_ips || f.methods || f.status_codes || f.status_range ||
         f.resource_types || f.rule_ids || f.dns_sources || f.is_saved || f.has_note || f.has_colors;
}

// The filter sets no condition besides the domain.
bool domain_only(const core::SessionFilter& f) {
  return f.domain && !f.method && !f.status_code && !f.time_range && !f.is_pinned && !f.is_important &&
         !asks_screen_questions(f);
}

// The WHERE clause of the list and its count. Each condition is parenthesised
// and the conditions nest to the left: ((a) AND (b)) AND (c). With `indexed`
// the domain condition asks the URL index (the same rows, without a scan).
bool domain_indexable(const core::SessionFilter& filter) {
  return filter.domain && url_index::usable_for(*filter.domain);
}

bool search_indexable(const core::SessionFilter& filter) {
  if (!filter.query || !filter.query->search) return false;
  const std::string& text = *filter.query->search;
  if (text.find_first_of("%_\\") != std::string::npos) return false;
  return url_index::usable_for(text);
}

void append_filter_conditions(std::string& sql, std::vector<SqlValue>& binds, const core::SessionFilter& filter,
                              UrlIndexUse index) {
  std::vector<std::string> conditions;
  if (filter.domain) {
    conditions.emplace_back(index.domain ? kIndexedUrlCondition : std::string_view("\"sessions\".\"url\" LIKE ?"));
    binds.emplace_back("%" + *filter.domain + "%");
  }
  if (filter.method) {
    conditions.emplace_back("\"sessions\".\"method\" = ?");
    binds.emplace_back(*filter.method);
  }
  if (filter.status_code) {
    conditions.emplace_back("\"sessions\".\"status_code\" = ?");
    binds.emplace_back(std::int64_t{*filter.status_code});
  }
  if (filter.time_range) {
    conditions.emplace_back("\"sessions\".\"created_at\" >= ?");
    binds.emplace_back(time_bound((*filter.time_range)[0]));
    conditions.emplace_back("\"sessions\".\"created_at\" <= ?");
    binds.emplace_back(time_bound((*filter.time_range)[1]));
  }
  if (filter.is_pinned) {
    conditions.emplace_back("\"sessions\".\"is_pinned\" = ?");
    binds.emplace_back(std::int64_t{*filter.is_pinned ? 1 : 0});
  }
  if (filter.is_important) {
    conditions.emplace_back("\"sessions\".\"is_important\" = ?");
    binds.emplace_back(std::int64_t{*filter.is_important ? 1 : 0});
  }
  if (filter.query) append_screen_conditions(conditions, binds, *filter.query, index.search);
  const std::size_t n = conditions.size();
  if (n == 0) return;
  sql += " WHERE ";
  sql.append(n - 1, '(');
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) sql += " AND ";
    sql += '(';
    sql += conditions[i];
    sql += i == 0 ? ")" : "))";
  }
}

}  // namespace vantrel::storage::detail
