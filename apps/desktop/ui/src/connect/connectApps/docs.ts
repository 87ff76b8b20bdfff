// The instructions page made from a launcher's result: its shape, which page
// a result gets (terminal, Docker, phone and manual pages from their metadata,
// in docPages.ts; a fallback page with the raw message otherwise), and the
// texts its panels copy. Pure: the platform is handed in. No React here.
import type { LaunchResult } from "../../platform/bindings";
import { asRecord } from "./docMeta";
import { dockerDoc, fallbackDoc, manualDoc, mobileDoc, terminalDoc } from "./docPages";
import type { PageContext } from "./docPages";
import type { ConnectDoc, DocCopyItem, DocPlatform, DocSection } from "./docTypes";
import { categoryLabel, connectAppOption } from "./options";
import type { ConnectAppId } from "./options";

export type { ConnectDoc, DocCopyItem, DocPlatform, DocSection, DocStep, DocTone } from "./docTypes";

export const SECTION_BADGES: Record<DocSection["kind"], string> = {
  checklist: "检查项",
  steps: "步骤",
  copy: "可复制",
  note: "说明",
  raw: "原始内容",
};
export const CHECK_BADGE = "检查";
export const NOTE_BADGE = "提示";

// Whether a result is worth a page at all: it has metadata or a message.
export function resultHasContent(result: LaunchResult): boolean {
  return (result.metadata !== null && result.metadata !== undefined) || Boolean(result.message);
}

export function buildConnectDoc(
  id: ConnectAppId,
  result: LaunchResult,
  platform: DocPlatform,
  lanListening = true,
): ConnectDoc {
  const option = connectAppOption(id);
  const ctx: PageContext = {
    id,
    title: option?.title ?? id,
    categoryLabel: option ? categoryLabel(option.category) : "",
    platform,
    lanListening,
  };
  const meta = asRecord(result.metadata);
  let doc: ConnectDoc | null = null;
  if (meta) {
    if (id === "terminal-fresh" || id === "terminal-existing") doc = terminalDoc(meta, ctx);
    else if (id === "docker") doc = dockerDoc(meta, ctx);
    else if (id === "android" || id === "ios") doc = mobileDoc(meta, ctx);
    else if (id === "anything") doc = manualDoc(meta, ctx);
  }
  return doc ?? fallbackDoc(result, ctx);
}

// ---- Copy texts -------------------------------------------------------------------

// A copy section as one text: "label", a line break and "value" per item,
// items separated by a blank line.
export function copySectionText(items: readonly DocCopyItem[]): string {
  return items.map((item) => `${item.label}\n${item.value}`).join("\n\n");
}

// How a terminal panel starts its first line.
export function terminalPrompt(item: Pick<DocCopyItem, "label" | "value">): "PS>" | "$" {
  return item.label.toLowerCase().includes("powershell") || item.value.toLowerCase().includes(".ps1") ? "PS>" : "$";
}
