// What the session context menu does with one row. Every copy confirms with a
// toast; a change of marks is shown only once the backend has stored it.
import { toast } from "sonner";

import { openUrl } from "../../platform/shell";
import { loadedProxyAddress } from "../../models/proxyStore";
import { findRow, requestUrl } from "../../models/session";
import type { SessionRow } from "../../models/session";
import { copyText } from "../../ui/clipboard";
import { generateCurlPretty } from "../../models/curl";
import { capturedRequestBody } from "../../models/resend";
import { deleteSessionRecord, updateSessionMarks } from "./marks";

// The visible text of a table cell, white space collapsed.
export function collapseSpace(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

// The cell around the element a right click landed on.
export function cellTextAt(target: EventTarget | null): string {
  if (!(target instanceof Element)) return "";
  const cell = target.closest('[role="gridcell"], [role="cell"], td, [data-cell]');
  if (!(cell instanceof HTMLElement)) return "";
  return collapseSpace(cell.innerText ?? cell.textContent ?? "");
}

// The row's request as a cURL command, with the body it was sent with.
export async function curlFor(row: SessionRow, proxy: string): Promise<string> {
  return generateCurlPretty({
    url: row.url || row.request?.url || "",
    method: row.method || row.request?.method,
    headers: row.request?.headers,
    body: await capturedRequestBody(row),
    proxy,
  });
}

async function copyWithToast(text: () => string | Promise<string>, success: string, failure: string): Promise<boolean> {
  try {
    await copyText(await text());
    toast.success(success);
    return true;
  } catch (error) {
    console.error(failure, error);
    toast.error(failure);
    return false;
  }
}

// The latest copy of the row: the menu may have been opened before a change.
function latest(row: SessionRow): SessionRow {
  return findRow(row.id) ?? row;
}

export const rowActions = {
  copyUrl: (row: SessionRow) => copyWithToast(() => latest(row).url || requestUrl(row), "URL 已复制", "复制 URL 失败"),
  // A row not selected holds no body in memory: the stored one is loaded, as
  // a resend does.
  copyCurl: (row: SessionRow) =>
    copyWithToast(
      async () => {
        const current = latest(row);
        return curlFor(current, await loadedProxyAddress());
      },
      "cURL 已复制",
      "复制 cURL 失败",
    ),
  copyCell: (row: SessionRow, cellText: string) =>
    copyWithToast(() => collapseSpace(cellText) || requestUrl(latest(row)), "当前单元格已复制", "复制当前单元格失败"),
  copyJson: (row: SessionRow) =>
    copyWithToast(() => JSON.stringify(latest(row), null, 2), "JSON 已复制", "复制 JSON 失败"),

  openInBrowser: async (row: SessionRow) => {
    try {
      const url = requestUrl(latest(row));
      if (url === "") throw new Error("no URL");
      await openUrl(url);
    } catch (error) {
      console.error("打开浏览器失败", error);
      toast.error("打开浏览器失败");
    }
  },

  togglePin: (row: SessionRow) =>
    updateSessionMarks(row.id, (marks) => ({ pinned: !marks.pinned }), "更新置顶状态失败"),
  toggleSave: (row: SessionRow) => updateSessionMarks(row.id, (marks) => ({ saved: !marks.saved }), "更新保存状态失败"),
  setHighlight: (row: SessionRow, colors: string) =>
    updateSessionMarks(row.id, { colors }, colors === "" ? "清除高亮失败" : "设置高亮颜色失败"),
  deleteRecord: (row: SessionRow) => deleteSessionRecord(row.id),

  // The screens these open come with later work; until then the entry says so.
  notYet: (feature: string) => {
    toast.info(`${feature}功能即将上线`);
  },
};
