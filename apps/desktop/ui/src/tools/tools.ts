// The workbench's tools: their ids, headings, and the payload each one keeps
// its latest state in, so that moving a tool into its own window carries the
// current input along.
import { TOOL_IDS } from "../platform/windows";
import type { ToolId } from "../platform/windows";

export type { ToolId };

export interface QrPayload {
  url?: string;
}
export interface SnippetPayload {
  curl?: string;
  language?: string;
}
export interface DiffPayload {
  original?: string;
  modified?: string;
  language?: string;
}
export interface JsonPayload {
  json?: string;
}

export interface ToolPayloads {
  "qr-code": QrPayload;
  "code-snippet": SnippetPayload;
  "diff-text": DiffPayload;
  "json-preview": JsonPayload;
  "json-to-ts": JsonPayload;
}

export type ToolPayload = QrPayload | SnippetPayload | DiffPayload | JsonPayload;

export interface ToolDefinition {
  id: ToolId;
  title: string;
  description: string;
  keys: readonly string[];
}

export const TOOLS: Record<ToolId, ToolDefinition> = {
  "qr-code": {
    id: "qr-code",
    title: "二维码工具",
    description: "把 URL 转成二维码，适合移动端扫码访问。",
    keys: ["url"],
  },
  "code-snippet": {
    id: "code-snippet",
    title: "代码片段工具",
    description: "把 cURL 转成多语言请求代码。",
    keys: ["curl", "language"],
  },
  "diff-text": {
    id: "diff-text",
    title: "Diff 文本工具",
    description: "对比两段文本、JSON 或配置内容。",
    keys: ["original", "modified", "language"],
  },
  "json-preview": {
    id: "json-preview",
    title: "JSON 预览工具",
    description: "实时格式化 JSON，并在错误时展示解析提示。",
    keys: ["json"],
  },
  "json-to-ts": {
    id: "json-to-ts",
    title: "JSON to TypeScript",
    description: "根据 JSON 结构生成 TypeScript 接口。",
    keys: ["json"],
  },
};

export function isToolId(value: unknown): value is ToolId {
  return typeof value === "string" && (TOOL_IDS as readonly string[]).includes(value);
}

// The tool's payload keys out of whatever a sender handed over: text values
// only, other keys dropped.
export function toolPayload(toolId: ToolId, raw: unknown): Record<string, string> {
  const payload: Record<string, string> = {};
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) return payload;
  for (const key of TOOLS[toolId].keys) {
    const value = (raw as Record<string, unknown>)[key];
    if (typeof value === "string") payload[key] = value;
  }
  return payload;
}

// A "tool-workbench-initial" payload (JSON text or object) for the window of
// `toolId`: its payload, or null when it is for another tool, carries no
// payload or cannot be read.
export function readToolInitial(raw: unknown, toolId: ToolId): Record<string, string> | null {
  let value = raw;
  if (typeof raw === "string") {
    try {
      value = JSON.parse(raw) as unknown;
    } catch (error) {
      console.error("Ignoring a tool-workbench-initial payload that is not JSON:", error);
      return null;
    }
  }
  if (value === null || typeof value !== "object") return null;
  const record = value as { toolId?: unknown; payload?: unknown };
  // Without a payload (the tray's "open-tool-window") the tool keeps its input.
  if (record.toolId !== toolId || record.payload === undefined) return null;
  return toolPayload(toolId, record.payload);
}
