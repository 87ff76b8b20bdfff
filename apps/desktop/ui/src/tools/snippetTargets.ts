// The code-snippet tool's targets, in the order of its choice list.
export interface SnippetTarget {
  value: string;
  label: string;
}

export const SNIPPET_TARGETS: readonly SnippetTarget[] = [
  { value: "curl", label: "cURL" },
  { value: "http", label: "HTTP" },
  { value: "httpie", label: "HTTPie" },
  { value: "wget", label: "Wget" },
  { value: "json", label: "JSON" },
  { value: "har", label: "HAR" },
  { value: "javascript", label: "JavaScript (fetch)" },
  { value: "javascript-jquery", label: "JavaScript (jQuery)" },
  { value: "javascript-xhr", label: "JavaScript (XHR)" },
  { value: "node", label: "Node.js (fetch)" },
  { value: "node-axios", label: "Node.js (Axios)" },
  { value: "node-got", label: "Node.js (Got)" },
  { value: "node-http", label: "Node.js (http)" },
  { value: "node-ky", label: "Node.js (Ky)" },
  { value: "node-request", label: "Node.js (Request)" },
  { value: "node-superagent", label: "Node.js (SuperAgent)" },
  { value: "python", label: "Python (requests)" },
  { value: "python-http", label: "Python (http.client)" },
  { value: "go", label: "Go" },
  { value: "rust", label: "Rust (reqwest)" },
  { value: "swift", label: "Swift" },
  { value: "kotlin", label: "Kotlin" },
  { value: "java", label: "Java" },
  { value: "java-httpurlconnection", label: "Java (HttpURLConnection)" },
  { value: "java-jsoup", label: "Java (Jsoup)" },
  { value: "java-okhttp", label: "Java (OkHttp)" },
  { value: "c", label: "C" },
  { value: "csharp", label: "C#" },
  { value: "objective-c", label: "Objective-C" },
  { value: "php", label: "PHP (cURL)" },
  { value: "php-guzzle", label: "PHP (Guzzle)" },
  { value: "php-requests", label: "PHP (Requests)" },
  { value: "ruby", label: "Ruby" },
  { value: "ruby-httparty", label: "Ruby (HTTParty)" },
  { value: "perl", label: "Perl" },
  { value: "lua", label: "Lua" },
  { value: "julia", label: "Julia" },
  { value: "r", label: "R (httr)" },
  { value: "r-httr2", label: "R (httr2)" },
  { value: "matlab", label: "MATLAB" },
  { value: "dart", label: "Dart" },
  { value: "elixir", label: "Elixir" },
  { value: "clojure", label: "Clojure" },
  { value: "ocaml", label: "OCaml" },
  { value: "ansible", label: "Ansible" },
  { value: "cfml", label: "CFML" },
  { value: "powershell-restmethod", label: "PowerShell (RestMethod)" },
  { value: "powershell-webrequest", label: "PowerShell (WebRequest)" },
];

export const DEFAULT_SNIPPET_TARGET = "curl";

export function isSnippetTarget(value: unknown): value is string {
  return typeof value === "string" && SNIPPET_TARGETS.some((target) => target.value === value);
}

// How the output is coloured: the request forms as HTTP, the JSON forms as
// JSON, the browser and Node.js forms as JavaScript, the rest as plain text.
export function snippetHighlight(target: string): string {
  if (target === "curl" || target === "http") return "http";
  if (target === "json" || target === "har") return "json";
  if (target.startsWith("javascript") || target.startsWith("node")) return "javascript";
  return "plaintext";
}
