// Sending a captured request again, a number of times, or once through a
// temporary breakpoint rule that holds exactly this resend. The temporary
// rule never outlives the retry: it is removed on every way out, when the page
// goes away mid-way, and at the main window's next start if all else failed.
import { toast } from "sonner";

import type {
  BreakpointHitEvent,
  BreakpointMode,
  ForwardRuleConfig,
  Result,
  SendRequestParams,
  SendRequestResponse,
} from "../platform/bindings";
import { commands, run, runOk } from "../platform/commands";
import { page } from "../platform/transport";
import { loadStoredBody, resendParams } from "../models/resend";
import type { InlineBody, SessionRow } from "../models/session";

export const RETRY_MARK_HEADER = "x-vantrel-retry-mark";
export const TEMP_RULE_PREFIX = "tmp_retry_bp_";
export const ATTEMPTS_INVALID = "重试次数必须是 1-100 的整数";
export const INTERVAL_INVALID = "重试间隔必须是 0-60000 的整数(ms)";

export interface RetryOptions {
  session: SessionRow;
  proxy?: string | null;
  attempts: number;
  intervalMs: number;
  breakpointMode?: BreakpointMode | null;
  openBreakpointsWindow?: boolean;
}

export interface RetryFailure {
  attempt: number;
  error: string;
}

export interface RetryResult {
  attempts: number;
  successCount: number;
  failureCount: number;
  failures: RetryFailure[];
  cleanupError: string | null;
}

export interface RetryServices {
  send: (params: SendRequestParams) => Promise<Result<SendRequestResponse, string>>;
  upsertRule: (rule: ForwardRuleConfig) => Promise<Result<null, string>>;
  deleteRule: (id: string) => Promise<Result<null, string>>;
  loadRequestBody: (sessionId: string) => Promise<InlineBody | null>;
  openBreakpoints: (sessionId: string) => void;
  // The hits held now, and ending one: a retry that ends takes its hit along.
  pendingHits: () => Promise<Result<BreakpointHitEvent[], string>>;
  abortHit: (hitId: string) => Promise<Result<null, string>>;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
  random: () => number;
}

// The request body the backend stored, for a row that holds none in memory.
export function loadStoredRequestBody(sessionId: string): Promise<InlineBody | null> {
  return loadStoredBody(sessionId, "Request");
}

const defaultServices: RetryServices = {
  send: (params) => commands.sendRequest(params),
  upsertRule: (rule) => commands.upsertForwardRuleConfig(rule),
  deleteRule: (id) => commands.deleteForwardRuleConfig(id),
  loadRequestBody: loadStoredRequestBody,
  openBreakpoints: (sessionId) => {
    void import("../models/breakpointWindow").then((module) => module.openBreakpointsForSession(sessionId));
  },
  pendingHits: () => commands.getPendingBreakpointHits(),
  abortHit: (hitId) => commands.resolveBreakpoint({ hit_id: hitId, action: "abort", patch: null }),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
  random: () => Math.random(),
};

function randomBase36(random: () => number): string {
  let out = "";
  while (out.length < 6) out += Math.floor(random() * 36).toString(36);
  return out;
}

export function makeRetryIds(now: number, random: () => number): { token: string; ruleId: string } {
  const stamp = now.toString(36);
  return {
    token: `retry_${stamp}_${randomBase36(random)}`,
    ruleId: `${TEMP_RULE_PREFIX}${stamp}_${randomBase36(random)}`,
  };
}

// The rule that holds the one resend carrying the token, and takes the token
// off before the request goes on.
export function createTemporaryBreakpointRule(
  ruleId: string,
  token: string,
  method: string,
  url: string,
  mode: BreakpointMode,
): ForwardRuleConfig {
  let host: string | null = null;
  let path = "/";
  let query: Record<string, { type: "exact"; value: string }> | null = null;
  try {
    const parsed = new URL(url);
    host = parsed.hostname || null;
    path = parsed.pathname || "/";
    const pairs = [...parsed.searchParams.entries()];
    if (pairs.length > 0) {
      query = {};
      for (const [key, value] of pairs) query[key] = { type: "exact", value };
    }
  } catch {
    path = url.split("?")[0] || "/";
  }
  return {
    id: ruleId,
    description: `Temporary retry breakpoint for ${method} ${url}`,
    enabled: true,
    stopAfterMatched: false,
    match: {
      domain: host === null ? null : { type: "exact", value: host },
      originProtocol: null,
      port: null,
      path: { type: "exact", value: path },
      query,
      method: { type: "single", value: method },
      headers: { [RETRY_MARK_HEADER]: { type: "exact", value: token } },
    },
    actions: [
      {
        type: "breakpoint",
        id: null,
        enabled: true,
        mode,
        timeoutSec: 60,
        condition: null,
        priority: null,
        preset: null,
      },
      {
        type: "modify_request",
        id: null,
        enabled: true,
        operations: [{ type: "remove_request_headers", keys: [RETRY_MARK_HEADER] }],
      },
    ],
  };
}

export function checkRetryNumbers(attempts: number, intervalMs: number): string | null {
  if (!Number.isInteger(attempts) || attempts < 1 || attempts > 100) return ATTEMPTS_INVALID;
  if (!Number.isInteger(intervalMs) || intervalMs < 0 || intervalMs > 60000) return INTERVAL_INVALID;
  return null;
}

// ---- The page going away mid-way ------------------------------------------------

const pendingRules = new Set<string>();
let unloadGuard = false;

// A command sent as the page unloads: the socket may be gone already, a
// keep-alive request still leaves.
function deleteOnUnload(): void {
  if (pendingRules.size === 0 || !page.token) return;
  for (const id of pendingRules) {
    try {
      void fetch(`${window.location.origin}/ipc/delete_forward_rule_config`, {
        method: "POST",
        keepalive: true,
        headers: { Authorization: `Bearer ${page.token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ id }),
      }).catch(() => undefined);
    } catch {
      // Nothing more can be done here; the next start removes it.
    }
  }
}

function guardPage(): void {
  if (unloadGuard || typeof window === "undefined") return;
  unloadGuard = true;
  window.addEventListener("pagehide", deleteOnUnload);
}

export function pendingTemporaryRules(): readonly string[] {
  return [...pendingRules];
}

// ---- The retry -------------------------------------------------------------------

// The captured request as the sender takes it: framing headers left to the
// sender, the body byte for byte (a stored one fetched).
export function retryRequestParams(
  session: SessionRow,
  proxy: string | null,
  load: RetryServices["loadRequestBody"],
): Promise<SendRequestParams> {
  return resendParams(session, proxy, (sessionId) => load(sessionId));
}

// A temporary rule the backend did not store; its text follows.
const RULE_FAILED = "创建临时断点规则失败";

export async function executeRequestRetry(
  options: RetryOptions,
  services: RetryServices = defaultServices,
): Promise<RetryResult> {
  const invalid = checkRetryNumbers(options.attempts, options.intervalMs);
  if (invalid) throw new Error(invalid);
  const mode = options.breakpointMode ?? null;
  const attempts = mode ? 1 : options.attempts;
  const params = await retryRequestParams(options.session, options.proxy ?? null, services.loadRequestBody);

  let ruleId: string | null = null;
  if (mode) {
    if (options.openBreakpointsWindow) services.openBreakpoints(options.session.id);
    const ids = makeRetryIds(services.now(), services.random);
    const rule = createTemporaryBreakpointRule(ids.ruleId, ids.token, params.method, params.url, mode);
    guardPage();
    pendingRules.add(ids.ruleId);
    // The failure's text goes out with the thrown error; the caller shows it.
    let refusal = "";
    const stored = await runOk(services.upsertRule(rule), {
      fallback: RULE_FAILED,
      log: false,
      thrownMessage: true,
      report: (text) => (refusal = text),
    });
    if (!stored) {
      // It may have been stored before the answer was lost.
      await services.deleteRule(ids.ruleId).catch(() => undefined);
      pendingRules.delete(ids.ruleId);
      throw new Error(refusal === RULE_FAILED ? refusal : `${RULE_FAILED}：${refusal}`);
    }
    ruleId = ids.ruleId;
    params.headers = { ...params.headers, [RETRY_MARK_HEADER]: ids.token };
  }

  const failures: RetryFailure[] = [];
  let successCount = 0;
  let cleanupError: string | null = null;
  try {
    for (let attempt = 1; attempt <= attempts; attempt += 1) {
      // A failed attempt is counted with its text; the summary reports them.
      const sent = await runOk(services.send(params), {
        fallback: "请求失败",
        log: false,
        thrownMessage: true,
        report: (error) => failures.push({ attempt, error }),
      });
      if (sent) successCount += 1;
      if (attempt < attempts && options.intervalMs > 0) await services.sleep(options.intervalMs);
    }
  } finally {
    if (ruleId !== null) {
      // A resend that ended while its exchange was still held (its sender
      // gave up) leaves no hit behind to answer: nobody waits for it.
      await abortHeldHits(services, ruleId);
      await runOk(services.deleteRule(ruleId), {
        fallback: "删除临时断点规则失败",
        log: false,
        thrownMessage: true,
        report: (text) => (cleanupError = text),
      });
      // A rule whose removal failed is left to the next start's clean-up.
      pendingRules.delete(ruleId);
    }
  }
  return { attempts, successCount, failureCount: failures.length, failures, cleanupError };
}

async function abortHeldHits(services: RetryServices, ruleId: string): Promise<void> {
  const hits = await run(services.pendingHits(), {
    fallback: "读取待处理断点失败",
    log: false,
    thrownMessage: true,
    report: (text) => console.warn("The held retry could not be looked up:", text),
  });
  for (const hit of hits ?? []) {
    if (hit.rule_id !== ruleId) continue;
    await runOk(services.abortHit(hit.hit_id), {
      fallback: "处理断点失败",
      log: false,
      thrownMessage: true,
      // Resolved meanwhile, or ended by its own time-out: nothing is left.
      report: (text) => console.warn("The held retry could not be ended:", text),
    });
  }
}

// The toasts of a finished retry.
export function reportRetry(result: RetryResult): void {
  if (result.failureCount === 0) toast.success(`重试完成：共 ${result.attempts} 次，全部成功`);
  else toast.warning(`重试完成：成功 ${result.successCount} 次，失败 ${result.failureCount} 次`);
  if (result.cleanupError) toast.error(`临时断点规则清理失败：${result.cleanupError}`);
}

export interface RowRetry {
  attempts: number;
  intervalMs: number;
  breakpointMode?: BreakpointMode;
  openBreakpointsWindow?: boolean;
}

// A retry from the session list: runs and reports; a thrown failure shows its text.
export async function retryFromRow(
  session: SessionRow,
  proxy: string,
  retry: RowRetry,
  services?: RetryServices,
): Promise<RetryResult | null> {
  try {
    const result = await executeRequestRetry({ session, proxy, ...retry }, services);
    reportRetry(result);
    return result;
  } catch (error) {
    console.error("执行重试失败", error);
    toast.error(error instanceof Error && error.message ? error.message : "执行重试失败");
    return null;
  }
}

// Temporary rules left by a retry that never finished (the program or the
// page ended mid-way) are removed when the main window starts.
export async function removeStaleRetryRules(
  services: Pick<RetryServices, "deleteRule"> & { listRules: () => Promise<Result<ForwardRuleConfig[], string>> } = {
    deleteRule: (id) => commands.deleteForwardRuleConfig(id),
    listRules: () => commands.getForwardRulesConfig(),
  },
): Promise<string[]> {
  const removed: string[] = [];
  const rules = await run(services.listRules(), {
    fallback: "Stale temporary retry rules could not be checked",
    log: false,
    thrownMessage: true,
    report: (text) => console.warn("Stale temporary retry rules could not be checked:", text),
  });
  for (const rule of rules ?? []) {
    if (!rule.id.startsWith(TEMP_RULE_PREFIX) || pendingRules.has(rule.id)) continue;
    const deleted = await runOk(services.deleteRule(rule.id), {
      fallback: "A stale temporary retry rule could not be removed",
      log: false,
      thrownMessage: true,
      report: (text) => console.warn("A stale temporary retry rule could not be removed:", rule.id, text),
    });
    if (deleted) removed.push(rule.id);
  }
  return removed;
}
