// "添加域名到Bypass列表" from a session row: the row's host goes into the
// "custom" group of the chosen list, and the bypass mode switches to it.
import { toast } from "sonner";

import { commands, run, runOk } from "../platform/commands";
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
// A refusal is answered by its toast alone, without a line in the console.
const toastOnly = (fallback: string) => ({ fallback, log: false });

export async function addRowToBypass(row: HostSource, list: BypassList): Promise<boolean> {
  const host = bypassHostOf(row);
  if (host === "") {
    toast.error("无法解析域名");
    return false;
  }
  const current = await run(commands.getBypassRulesStore(), toastOnly("加载 Bypass 规则失败"));
  if (current === undefined) return false;
  const { store, existed } = addHostToBypassStore(current, list, host);
  if (!(await runOk(commands.updateBypassRulesStore(store), toastOnly("更新 Bypass 列表失败")))) return false;
  toast.success(existed ? `域名已存在，Bypass 模式切换为${LIST_NAMES[list]}` : `已添加到${LIST_NAMES[list]}`);
  return true;
}
