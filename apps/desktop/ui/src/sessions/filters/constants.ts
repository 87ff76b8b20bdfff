// The fixed lists of the filter bar, the header filters and the side list.
export const ALL_TAB = "全部";

// Resource-type tabs and the resource types each admits ("全部" admits every row).
export const TABS = [ALL_TAB, "HTML", "JS", "CSS", "XHR", "Media", "Other"] as const;

export const TAB_RESOURCE_TYPE_MAP: Readonly<Record<string, readonly string[]>> = {
  HTML: ["html"],
  JS: ["javascript"],
  CSS: ["stylesheet"],
  XHR: ["xhr", "json", "graphql", "xml"],
  Media: ["image", "video", "audio", "media"],
  // The backend's text, form and multipart classes belong to no other tab.
  Other: ["other", "binary", "archive", "report", "manifest", "unknown", "text", "form", "multipart"],
};

export interface StatusTab {
  label: string;
  min: number;
  max: number;
}

export const HTTP_STATUS_TABS: readonly StatusTab[] = [
  { label: "1xx", min: 100, max: 199 },
  { label: "2xx", min: 200, max: 299 },
  { label: "3xx", min: 300, max: 399 },
  { label: "4xx", min: 400, max: 499 },
  { label: "5xx", min: 500, max: 599 },
];

export const RESOURCE_TYPE_LABEL_MAP: Readonly<Record<string, string>> = {
  html: "HTML",
  javascript: "JS",
  stylesheet: "CSS",
  xhr: "XHR",
  json: "JSON",
  graphql: "GraphQL",
  xml: "XML",
  image: "Image",
  video: "Video",
  audio: "Audio",
  media: "Media",
  font: "Font",
  pdf: "PDF",
  document: "Doc",
  websocket: "WebSocket",
  sse: "SSE",
  connect: "CONNECT",
  binary: "Binary",
  archive: "Archive",
  report: "Report",
  manifest: "Manifest",
  other: "Other",
  unknown: "Other",
  text: "Text",
  form: "Form",
  multipart: "Multipart",
};

// A type not in the table is shown upper-cased, none as "-".
export function resourceTypeLabel(type: string | null | undefined): string {
  const value = (type ?? "").trim();
  if (value === "") return "-";
  return RESOURCE_TYPE_LABEL_MAP[value] ?? RESOURCE_TYPE_LABEL_MAP[value.toLowerCase()] ?? value.toUpperCase();
}

export const DNS_SOURCE_LABELS: Readonly<Record<string, string>> = {
  global_config: "Global DNS",
  rule: "Rule DNS",
  system_resolver: "System DNS",
};

// How long a side-list row stays lit after new traffic for its value.
export const FLASH_DURATION_MS = 1100;
