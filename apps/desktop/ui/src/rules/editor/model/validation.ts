// Validation of a working copy: every problem of its id, its match and its
// actions, in the order the editor reports them.
import type { RuleMatchConfig, StringMatcherConfig } from "../../../platform/bindings";
import type { ActionOf, Rule, RuleAction } from "../../model";
import { hostCheck, isHttpToken, isPort } from "./checks";
import { builtinConflicts, undefinedVariables } from "./matchers";

const RULE_ID_RE = /^[a-z0-9._-]+$/;

// Patterns are not checked here: the proxy's dialect (RE2) is not the
// browser's, and the backend refuses a save whose pattern it cannot compile.
function matcherValueErrors(prefix: string, m: StringMatcherConfig, emptyText: string): string[] {
  return m.type !== "exists" && m.value === "" ? [`${prefix}${emptyText}`] : [];
}

function isJsonMime(mime: string | null | undefined): boolean {
  const value = (mime ?? "").trim().toLowerCase();
  return value === "" || value.includes("json");
}

function jsonError(text: string): string | null {
  try {
    JSON.parse(text);
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

function statusOk(value: unknown, min: number, max: number): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

function delayErrors(action: ActionOf<"delay_request"> | ActionOf<"delay_response">): string[] {
  const word = action.type === "delay_request" ? "请求" : "响应";
  const bad = (n: number) => typeof n !== "number" || !Number.isFinite(n) || n < 0;
  const d = action.delayMs;
  if (typeof d === "number") return bad(d) ? [`${word}延迟不能小于 0`] : [];
  if (bad(d.min) || bad(d.max)) return [`${word}延迟不能小于 0`];
  return d.min > d.max ? [`${word}延迟最小值不能大于最大值`] : [];
}

function headerNameError(name: string): string | null {
  if (name === "") return "Header 名称不能为空";
  return isHttpToken(name) ? null : "Header 名称格式无效";
}

function actionErrors(action: RuleAction, match: RuleMatchConfig): string[] {
  const out: string[] = [];
  const vars = (text: string | null | undefined) => {
    const unknown = undefinedVariables(text ?? "", match);
    if (unknown.length > 0) out.push(`未定义变量: ${unknown.join(", ")}`);
  };
  switch (action.type) {
    case "map_remote":
      if (!action.target?.trim()) out.push("目标地址不能为空");
      else vars(action.target);
      if (typeof action.timeoutMs === "number" && action.timeoutMs < 0) out.push("超时时间不能小于 0");
      break;
    case "forward": {
      if (action.subType === "local_file" && !action.filePath?.trim()) out.push("文件路径不能为空");
      else if (action.subType === "local_dir" && !action.filePath?.trim()) out.push("目录路径不能为空");
      else if (action.subType === "local_file" || action.subType === "local_dir") vars(action.filePath);
      if (action.subType === "content") {
        if (!action.content) out.push("静态内容不能为空");
        else if (isJsonMime(action.mimeType)) {
          const error = jsonError(action.content);
          if (error !== null) out.push(`静态内容不是有效的 JSON: ${error}`);
        }
      }
      for (const name of Object.keys(action.headers ?? {})) {
        const error = headerNameError(name);
        if (error) out.push(error);
      }
      if (action.statusCode !== null && action.statusCode !== undefined && !statusOk(action.statusCode, 100, 599))
        out.push("状态码必须在 100 到 599 之间");
      if (
        action.missingStatusCode !== null &&
        action.missingStatusCode !== undefined &&
        !statusOk(action.missingStatusCode, 100, 599)
      )
        out.push("缺省状态码必须在 100 到 599 之间");
      break;
    }
    case "reject":
      if ((action.mode ?? "response") === "response" && !statusOk(action.status, 400, 599))
        out.push("拒绝响应状态码必须在 400 到 599 之间");
      break;
    case "select_upstream_proxy": {
      if (!action.host.trim()) out.push("上游代理主机不能为空");
      else {
        const error = hostCheck(action.host.trim());
        if (error) out.push(error);
      }
      if (!isPort(action.port)) out.push("端口必须在 1 到 65535 之间");
      break;
    }
    case "delay_request":
    case "delay_response":
      out.push(...delayErrors(action));
      break;
    case "rate_limit":
      for (const [speed, word] of [
        [action.requestSpeed, "请求"],
        [action.responseSpeed, "响应"],
      ] as const) {
        if (!speed) continue;
        if (!(speed.max > 0)) out.push(`${word}限速最大速率必须大于 0`);
        if (typeof speed.burst === "number" && speed.burst < 0) out.push(`${word}限速突发速率不能小于 0`);
      }
      break;
    case "breakpoint":
      if (
        action.timeoutSec !== null &&
        action.timeoutSec !== undefined &&
        !(action.timeoutSec >= 30 && action.timeoutSec <= 120)
      )
        out.push("断点超时必须在 30 到 120 秒之间");
      break;
    case "modify_request":
    case "modify_response":
      for (const op of action.operations ?? []) {
        if ("entries" in op && (op.type === "set_request_headers" || op.type === "set_response_headers")) {
          for (const entry of op.entries) {
            const error = headerNameError(entry.key);
            if (error) out.push(error);
          }
        }
        if (op.type === "rewrite_request_target" && op.url) {
          if (!op.url.startsWith("/") && !op.url.startsWith("?") && !/^https?:\/\//i.test(op.url))
            out.push("路径必须以 / 开头");
          // The proxy puts the text in as it is: a variable would reach the origin verbatim.
          const tokens = [...new Set(op.url.match(/\$\w+/g) ?? [])];
          if (tokens.length > 0) out.push(`路径改写不支持变量: ${tokens.join(", ")}`);
        }
        if (
          op.type === "rewrite_response_status" &&
          op.statusCode !== null &&
          op.statusCode !== undefined &&
          !statusOk(op.statusCode, 100, 599)
        )
          out.push("状态码必须在 100 到 599 之间");
        if (
          (op.type === "replace_request_body" || op.type === "replace_response_body") &&
          op.bodyType === "json" &&
          op.content.trim() !== ""
        ) {
          const error = jsonError(op.content);
          if (error !== null) out.push(`Body 不是有效的 JSON: ${error}`);
        }
      }
      break;
  }
  return out;
}

// Every problem of a working copy, in the order the editor reports them.
export function validateRuleDraft(draft: Rule, rules: readonly Rule[], storedId: string = draft.id): string[] {
  const out: string[] = [];
  const id = draft.id;
  if (id.trim() === "") out.push("规则 ID 不能为空");
  else if (!RULE_ID_RE.test(id)) out.push("规则 ID 仅支持小写字母、数字、点、下划线和中划线");
  else if (rules.some((r) => r.id === id && r.id !== storedId)) out.push(`规则 ID "${id}" 已存在`);

  const match = draft.match;
  const conflict = builtinConflicts(match);
  if (conflict) out.push(conflict);

  const hosts = match.domains ?? (match.domain ? [match.domain] : []);
  hosts.forEach((m, i) => {
    const prefix = `请求地址 ${i + 1}: `;
    if (m.type !== "exists" && m.value === "") out.push(`${prefix}域名不能为空`);
    else if (m.type === "regex") out.push(...matcherValueErrors(prefix, m, "域名不能为空"));
    else if (m.type !== "exists") {
      const error = hostCheck(m.value);
      if (error) out.push(prefix + error);
    }
  });

  if (match.path) {
    const p = match.path;
    if (p.type !== "exists") {
      if (p.value === "") out.push("路径: 路径不能为空");
      else if (p.type === "regex") out.push(...matcherValueErrors("路径: ", p, "路径不能为空"));
      else if (!p.value.startsWith("/")) out.push("路径: 路径必须以 / 开头");
      else if (/\s/.test(p.value)) out.push("路径: 路径中不能包含空白字符");
    }
  }

  if (match.port) {
    const v = match.port.value;
    if (match.port.type === "range" && Array.isArray(v)) {
      if (!isPort(v[0])) out.push("端口: 起始端口必须在 1 到 65535 之间");
      if (!isPort(v[1])) out.push("端口: 结束端口必须在 1 到 65535 之间");
      if (isPort(v[0]) && isPort(v[1]) && v[0]! > v[1]!) out.push("端口: 端口范围的起始值不能大于结束值");
    } else if (Array.isArray(v)) {
      if (v.length === 0) out.push("端口: 端口列表不能为空");
      else if (!v.every(isPort)) out.push("端口: 端口必须在 1 到 65535 之间");
    } else if (!isPort(v)) out.push("端口: 端口必须在 1 到 65535 之间");
  }

  if (match.method) {
    const v = match.method.value;
    const list = Array.isArray(v) ? v : [v];
    if (list.length === 0 || list.some((m) => m.trim() === "")) out.push("HTTP 方法不能为空");
  }

  for (const [key, m] of Object.entries(match.query ?? {})) {
    const prefix = `Query ${key || "(空)"}: `;
    if (key === "") out.push(`${prefix}Query 参数名不能为空`);
    else if (/[&=]/.test(key)) out.push(`${prefix}Query 参数名不能包含 & 或 =`);
    out.push(...matcherValueErrors(prefix, m, "Query 值不能为空"));
  }

  for (const [key, m] of Object.entries(match.headers ?? {})) {
    const prefix = `Header ${key || "(空)"}: `;
    const error = headerNameError(key);
    if (error) out.push(prefix + error);
    out.push(...matcherValueErrors(prefix, m, "Header 值不能为空"));
  }

  draft.actions.forEach((action, i) => {
    for (const message of actionErrors(action, match)) out.push(`动作 ${i + 1}: ${message}`);
  });
  return out;
}
