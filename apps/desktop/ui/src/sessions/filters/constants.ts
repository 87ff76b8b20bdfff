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
  Other: ["other", "binary", "archive", "report", "manifest", "unknown"],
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

// The highlight colours a row can carry, with the names the colour filter shows.
export const HIGHLIGHT_COLOR_NAMES: readonly { name: string; value: string }[] = [
  { name: "黄色", value: "rgba(234, 179, 8, 0.16)" },
  { name: "橙色", value: "rgba(249, 115, 22, 0.16)" },
  { name: "红色", value: "rgba(220, 38, 38, 0.14)" },
  { name: "粉色", value: "rgba(236, 72, 153, 0.16)" },
  { name: "紫色", value: "rgba(124, 58, 237, 0.16)" },
  { name: "蓝色", value: "rgba(37, 99, 235, 0.16)" },
  { name: "青色", value: "rgba(6, 182, 212, 0.16)" },
  { name: "绿色", value: "rgba(22, 163, 74, 0.16)" },
  { name: "灰色", value: "rgba(107, 114, 128, 0.16)" },
  { name: "棕色", value: "rgba(180, 83, 9, 0.16)" },
];

export function highlightColorName(value: string): string {
  return HIGHLIGHT_COLOR_NAMES.find((color) => color.value === value)?.name ?? value;
}
