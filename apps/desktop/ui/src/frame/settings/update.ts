// The update panel's logic: download progress, the time of the last check and
// the release notes' Markdown, read into blocks the panel draws (no raw HTML).

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished"; data?: unknown };

export interface DownloadProgress {
  total: number;
  downloaded: number;
  // 0 to 100.
  percent: number;
}

export const NO_PROGRESS: DownloadProgress = { total: 0, downloaded: 0, percent: 0 };

export function nextProgress(progress: DownloadProgress, event: DownloadEvent): DownloadProgress {
  switch (event.event) {
    case "Started": {
      const length = event.data?.contentLength;
      return { total: typeof length === "number" && length > 0 ? length : 0, downloaded: 0, percent: 0 };
    }
    case "Progress": {
      const chunk = event.data?.chunkLength;
      const downloaded = progress.downloaded + (typeof chunk === "number" && chunk > 0 ? chunk : 0);
      const percent = progress.total > 0 ? Math.min(100, (downloaded / progress.total) * 100) : progress.percent;
      return { ...progress, downloaded, percent };
    }
    case "Finished":
      return { ...progress, percent: 100 };
    default:
      return progress;
  }
}

export function progressText(progress: DownloadProgress): string {
  return `下载进度: ${progress.percent.toFixed(1)}%`;
}

export function lastCheckText(at: Date): string {
  return `上次检查: ${at.toLocaleString("zh-CN", { hour12: false })}`;
}

// ---- Release notes --------------------------------------------------------------

export type Inline = { kind: "text"; text: string } | { kind: "link"; text: string; href: string };

export type NoteBlock =
  | { kind: "heading"; content: Inline[] }
  | { kind: "paragraph"; content: Inline[] }
  | { kind: "list"; ordered: boolean; items: Inline[][] }
  | { kind: "rule" };

// Only web and mail addresses become links; anything else stays text.
function safeHref(href: string): string | null {
  return /^(https?:|mailto:)/i.test(href.trim()) ? href.trim() : null;
}

export function readInline(text: string): Inline[] {
  const out: Inline[] = [];
  const pattern = /\[([^\]]+)\]\(([^)\s]+)\)/g;
  let last = 0;
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    const href = safeHref(match[2] ?? "");
    if (!href) continue;
    if (match.index > last) out.push({ kind: "text", text: text.slice(last, match.index) });
    out.push({ kind: "link", text: match[1] ?? "", href });
    last = match.index + match[0].length;
  }
  if (last < text.length) out.push({ kind: "text", text: text.slice(last) });
  return out;
}

export function readReleaseNotes(markdown: string): NoteBlock[] {
  const blocks: NoteBlock[] = [];
  let paragraph: string[] = [];
  let list: { ordered: boolean; items: Inline[][] } | null = null;
  const flush = () => {
    if (paragraph.length > 0) blocks.push({ kind: "paragraph", content: readInline(paragraph.join(" ")) });
    paragraph = [];
    if (list) blocks.push({ kind: "list", ordered: list.ordered, items: list.items });
    list = null;
  };
  for (const raw of markdown.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "") {
      flush();
      continue;
    }
    if (/^(?:-{3,}|\*{3,}|_{3,})$/.test(line.replace(/\s/g, ""))) {
      flush();
      blocks.push({ kind: "rule" });
      continue;
    }
    const heading = /^#{1,6}\s+(.*)$/.exec(line);
    if (heading) {
      flush();
      blocks.push({ kind: "heading", content: readInline(heading[1] ?? "") });
      continue;
    }
    const item = /^(?:([-*+])|(\d+)[.)])\s+(.*)$/.exec(line);
    if (item) {
      const ordered = item[2] !== undefined;
      if (paragraph.length > 0) {
        blocks.push({ kind: "paragraph", content: readInline(paragraph.join(" ")) });
        paragraph = [];
      }
      if (list && list.ordered !== ordered) flush();
      list ??= { ordered, items: [] };
      list.items.push(readInline(item[3] ?? ""));
      continue;
    }
    if (list) flush();
    paragraph.push(line);
  }
  flush();
  return blocks;
}
