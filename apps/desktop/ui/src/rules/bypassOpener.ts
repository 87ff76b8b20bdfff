// "添加域名到Bypass列表" from a session row: the row's host goes into the
// "custom" group of the chosen list, and the bypass mode switches to it.
import { toast } from "sonner";

import { commands } from "../platform/commands";
import { normalizeBypassEntry, addHostToBypassStore } from "./panels/panelModel";
import type { BypassList } from "./panels/panelModel";

export interface HostSource {
  url?: string | undefined;
  domain?: string | undefined;
  request?: { url?: string | undefined } | null | undefined;
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

export function bypassHostOf(row: HostSource): string {
  const fromUrl = row.request?.url ? hostOf(row.request.url) : "";
  return normalizeBypassEntry(fromUrl !== "" ? fromUrl : (row.domain ?? ""));
}

const LIST_NAMES: Record<BypassList, string> = { blacklist: "黑名单", whitelist: "白名单" };
const FAILURES: Record<BypassList, string> = {
  blacklist: "更新 Bypass 黑名单失败",
  whitelist: "更新 Bypass 白名单失败",
};

export async function addRowToBypass(row: HostSource, list: BypassList): Promise<boolean> {
  const host = bypassHostOf(row);
  if (host === "") {
    toast.error("无法解析域名");
    return false;
  }
  try {
    const current = await commands.getBypassRulesStore();
    if (current.status === "error") {
      toast.error(current.error || "加载 Bypass 规则失败");
      return false;
    }
    const { store, existed } = addHostToBypassStore(current.data, list, host);
    const saved = await commands.updateBypassRulesStore(store);
    if (saved.status === "error") {
      toast.error(saved.error || "更新 Bypass 列表失败");
      return false;
    }
    toast.success(existed ? `域名已存在，Bypass 模式切换为${LIST_NAMES[list]}` : `已添加到${LIST_NAMES[list]}`);
    return true;
  } catch (error) {
    console.error(FAILURES[list], error);
    toast.error(FAILURES[list]);
    return false;
  }
}
