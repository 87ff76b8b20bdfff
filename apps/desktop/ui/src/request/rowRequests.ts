// What the session list's row menu asks of the composer: the retries and
// "编辑请求...", each with the row as it is now in the store.
import { toast } from "sonner";

import { findRow } from "../models/session";
import { loadedProxyAddress } from "../models/proxyStore";
import type { RetryItem } from "../models/rowMenu";
import type { SessionRow } from "../models/session";
import { useCustomRetryStore } from "./customRetryStore";
import { openRequestWindow } from "./openComposer";
import { loadStoredRequestBody, retryFromRow, retryRequestParams } from "./retry";
import type { RetryResult, RowRetry } from "./retry";

const RETRIES: Record<Exclude<RetryItem, "自定义重试...">, RowRetry> = {
  重试一次: { attempts: 1, intervalMs: 0 },
  重试三次: { attempts: 3, intervalMs: 0 },
  快速重试并断点: { attempts: 1, intervalMs: 0, breakpointMode: "both", openBreakpointsWindow: true },
  快速重试并响应断点: { attempts: 1, intervalMs: 0, breakpointMode: "response", openBreakpointsWindow: true },
};

export async function retryRow(row: SessionRow, item: RetryItem): Promise<RetryResult | null> {
  const session = findRow(row.id) ?? row;
  const proxy = await loadedProxyAddress();
  if (item === "自定义重试...") {
    useCustomRetryStore.getState().open({ session, proxy, attempts: 3, intervalMs: 0 });
    return null;
  }
  return retryFromRow(session, proxy, RETRIES[item]);
}

// The row's request in the composer window.
export async function editRequest(row: SessionRow): Promise<void> {
  const session = findRow(row.id) ?? row;
  try {
    const request = await retryRequestParams(session, null, loadStoredRequestBody);
    await openRequestWindow({
      method: session.method || request.method,
      url: session.url || request.url,
      headers: request.headers,
      body: request.body ?? "",
      bodyBase64: request.body_base64 ?? null,
    });
  } catch (error) {
    console.error("打开请求窗口失败:", error);
    toast.error("打开请求窗口失败");
  }
}
