// Actions and their operations: the labels and stages of each type, a new
// action's defaults, the pipeline as a rule opens, clamped number fields, the
// order and defaults of modify operations, and the one-line summaries.
import type { ModifyRequestOperationConfig, ModifyResponseOperationConfig } from "../../../platform/bindings";
import { actionStage, randomSuffix, sortActionsByWeight } from "../../model";
import type { RuleAction, RuleActionType, Stage } from "../../model";

export const ACTION_INFO: Record<string, { label: string; description: string }> = {
  map_remote: { label: "MapRemote", description: "将请求转发到远程服务" },
  forward: { label: "MapLocal", description: "映射本地文件/目录或直接返回内容" },
  reject: { label: "拒绝", description: "拒绝请求并返回指定状态码" },
  dns_resolve: { label: "DNS解析", description: "覆盖DNS解析结果" },
  select_upstream_proxy: { label: "Upstream Proxy", description: "为命中的请求单独指定上游代理出口" },
  modify_request: { label: "修改请求", description: "按动作列表改写请求的 Method、URL、Headers 与 Body" },
  delay_request: { label: "Delay Request", description: "在发送请求前增加延迟" },
  rate_limit: { label: "速率限制", description: "限制请求或响应的传输速率" },
  breakpoint: { label: "断点", description: "在请求前/响应前暂停并允许交互修改" },
  modify_response: { label: "修改响应", description: "按动作列表改写响应的状态码、Headers 与 Body" },
  delay_response: { label: "Delay Response", description: "在返回响应前添加延迟" },
};

export const STAGE_TYPES: Record<Exclude<Stage, "resolve">, RuleActionType[]> = {
  request: ["dns_resolve", "select_upstream_proxy", "modify_request", "delay_request", "rate_limit", "breakpoint"],
  response: ["modify_response", "delay_response", "rate_limit", "breakpoint"],
};

export function newActionId(now: number = Date.now()): string {
  return `action_${now}_${randomSuffix()}`;
}

// A new action of a type with its defaults; `stage` decides the direction of
// a rate limit and a breakpoint ("both" when made outside the editor).
export function newAction(type: RuleActionType, stage: Stage | null, now: number = Date.now()): RuleAction {
  const base = { id: newActionId(now), enabled: true };
  switch (type) {
    case "forward":
      return { type, ...base, subType: "local_file", filePath: "" };
    case "map_remote":
      return { type, ...base, target: "", followRedirects: true, timeoutMs: 10000, protocol: "follow" };
    case "modify_request":
      return { type, ...base, operations: [] };
    case "modify_response":
      return { type, ...base, operations: [] };
    case "reject":
      return { type, ...base, mode: "response", status: 403, reason: "Forbidden" };
    case "rate_limit":
      return stage === "response"
        ? { type, ...base, mode: "throttle", responseSpeed: { max: 1000, burst: 2000 } }
        : { type, ...base, mode: "throttle", requestSpeed: { max: 1000, burst: 2000 } };
    case "delay_request":
      return { type, ...base, delayMs: 500 };
    case "delay_response":
      return { type, ...base, delayMs: 500 };
    case "select_upstream_proxy":
      return { type, ...base, proxyType: "Http", host: "", port: 8080, tlsInsecure: false };
    case "dns_resolve":
      return { type, ...base, mode: "default" };
    case "breakpoint":
      return {
        type,
        ...base,
        mode: stage === "response" ? "response" : stage === "request" ? "request" : "both",
        timeoutSec: 60,
        condition: { logic: "and", conditions: [] },
      };
  }
}

export const MULTIPLE_RESOLVE = "检测到多个 Resolve，已自动保留最后一个。";

// Sorted by weight, with only the last Resolve action kept.
export function normalizePipeline(actions: readonly RuleAction[]): { actions: RuleAction[]; droppedResolve: boolean } {
  const sorted = sortActionsByWeight(actions);
  const resolve = sorted.filter((a) => actionStage(a) === "resolve");
  if (resolve.length <= 1) return { actions: sorted, droppedResolve: false };
  const keep = resolve[resolve.length - 1];
  return { actions: sorted.filter((a) => actionStage(a) !== "resolve" || a === keep), droppedResolve: true };
}

export function clampBreakpointTimeout(text: string): number {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n)) return 60;
  return Math.min(120, Math.max(30, Math.round(n)));
}

export function clampPort(text: string): number {
  const n = Math.round(Number(text));
  if (!Number.isFinite(n) || text.trim() === "") return 1;
  return Math.min(65535, Math.max(1, n));
}

export const REQUEST_OPERATION_ORDER = [
  "rewrite_request_target",
  "set_request_headers",
  "remove_request_headers",
  "rename_request_headers",
  "replace_request_body",
  "patch_json_request_body",
  "text_replace_request_body",
] as const;
export const RESPONSE_OPERATION_ORDER = [
  "rewrite_response_status",
  "set_response_headers",
  "remove_response_headers",
  "rename_response_headers",
  "replace_response_body",
  "patch_json_response_body",
  "text_replace_response_body",
] as const;

export const OPERATION_LABELS: Record<string, string> = {
  rewrite_request_target: "Rewrite Method / Path",
  set_request_headers: "Set Headers",
  remove_request_headers: "Remove Headers",
  rename_request_headers: "Rename Headers",
  replace_request_body: "Replace Request Body",
  patch_json_request_body: "Patch JSON Request Body",
  text_replace_request_body: "Text Replace Request Body",
  rewrite_response_status: "Rewrite StatusCode / Message",
  set_response_headers: "Set Headers",
  remove_response_headers: "Remove Headers",
  rename_response_headers: "Rename Headers",
  replace_response_body: "Replace Response Body",
  patch_json_response_body: "Patch JSON Response Body",
  text_replace_response_body: "Text Replace Response Body",
};

type AnyOperation = ModifyRequestOperationConfig | ModifyResponseOperationConfig;

export function newOperation(type: string): AnyOperation {
  if (type.startsWith("rewrite_")) return { type } as AnyOperation;
  if (type.startsWith("set_")) return { type, entries: [{ key: "", value: "" }] } as AnyOperation;
  if (type.startsWith("remove_")) return { type, keys: [] } as unknown as AnyOperation;
  if (type.startsWith("rename_")) return { type, entries: [{ oldKey: "", newKey: "" }] } as AnyOperation;
  if (type.startsWith("replace_"))
    return { type, bodyType: "json", content: "", contentType: "application/json" } as AnyOperation;
  if (type.startsWith("patch_json_"))
    return { type, operations: [{ op: "set", path: "$.", value: "" }] } as AnyOperation;
  return { type, find: "", replace: "", replaceAll: true } as AnyOperation;
}

export function sortOperations<T extends AnyOperation>(operations: readonly T[]): T[] {
  const order = (t: string) => {
    const i = (REQUEST_OPERATION_ORDER as readonly string[]).indexOf(t);
    return i >= 0 ? i : (RESPONSE_OPERATION_ORDER as readonly string[]).indexOf(t);
  };
  return [...operations].sort((a, b) => order(a.type) - order(b.type));
}

function delayText(delay: number | { min: number; max: number } | undefined): string {
  if (delay === undefined) return "0";
  return typeof delay === "number" ? String(delay) : `${delay.min}-${delay.max}`;
}

export function actionSummary(action: RuleAction): string {
  switch (action.type) {
    case "map_remote":
      return action.target?.trim() || "未配置远程目标";
    case "forward":
      if (action.subType === "content") return action.content ? "静态内容已配置" : "未配置静态内容";
      return action.filePath?.trim() || (action.subType === "local_dir" ? "未配置本地目录" : "未配置本地文件");
    case "modify_request":
    case "modify_response": {
      const ops = action.operations ?? [];
      return ops.length > 0 ? ops.map((op) => OPERATION_LABELS[op.type] ?? op.type).join(" / ") : "尚未添加修改动作";
    }
    case "select_upstream_proxy": {
      const scheme = action.proxyType === "Socks5" ? "SOCKS5" : action.proxyType.toUpperCase();
      return `${scheme}://${action.host || "未配置主机"}:${action.port || 0}`;
    }
    case "delay_request":
      return `延迟 ${delayText(action.delayMs)}ms 后发送`;
    case "delay_response":
      return `延迟 ${delayText(action.delayMs)}ms`;
    case "reject":
      // A network error sends no status at all.
      if (action.mode === "network_error") return "网络错误 · 不返回 HTTP 响应";
      return `返回 ${action.status}${action.reason ? ` · ${action.reason}` : ""}`;
    case "rate_limit": {
      if (action.mode === "offline")
        return actionStage(action) === "response" ? "模拟响应离线，中断响应传输" : "模拟请求离线，直接终止出站请求";
      const parts: string[] = [];
      if (action.requestSpeed) parts.push(`请求 ${action.requestSpeed.max}kbps`);
      if (action.responseSpeed) parts.push(`响应 ${action.responseSpeed.max}kbps`);
      return parts.length > 0 ? parts.join(" · ") : "未配置限速";
    }
    case "breakpoint":
      return `阶段 ${action.mode ?? "both"} · 超时 ${action.timeoutSec ?? 60}s`;
    case "dns_resolve":
      return action.mode === "custom" ? `强制解析到 ${action.ip || "未设置 IP"}` : "使用默认 DNS 解析顺序";
  }
}

export function actionHint(action: RuleAction): string | null {
  switch (action.type) {
    case "forward":
      return "MapLocal 会直接生成本地响应，但仍可进入后续响应阶段。";
    case "select_upstream_proxy":
      return action.auth ? "当前代理会携带用户名密码认证。" : null;
    case "rate_limit":
      if (action.requestSpeed && action.responseSpeed)
        return "当前限速动作同时配置了请求与响应方向，建议拆分为两个阶段动作。";
      if (action.mode === "offline")
        return actionStage(action) === "response"
          ? "当前模式会在响应阶段中断传输。"
          : "当前模式会直接返回 503，不会继续发送到上游。";
      return null;
    case "breakpoint":
      return (action.mode ?? "both") === "both" ? "当前断点同时作用于请求与响应，建议拆分为两个阶段动作。" : null;
    default:
      return null;
  }
}
