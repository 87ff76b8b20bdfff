import { beforeEach, describe, expect, test, vi } from "vitest";

const toasts: string[] = [];
vi.mock("sonner", () => ({
  toast: {
    success: (text: string) => toasts.push(`success ${text}`),
    error: (text: string) => toasts.push(`error ${text}`),
    warning: (text: string) => toasts.push(`warning ${text}`),
  },
}));

import type {
  BreakpointHitEvent,
  ForwardRuleConfig,
  Result,
  SendRequestParams,
  SendRequestResponse,
} from "../platform/bindings";
import type { SessionRow } from "../models/session";
import { page } from "../platform/transport";
import {
  ATTEMPTS_INVALID,
  createTemporaryBreakpointRule,
  executeRequestRetry,
  INTERVAL_INVALID,
  pendingTemporaryRules,
  removeStaleRetryRules,
  retryFromRow,
} from "./retry";
import type { RetryServices } from "./retry";

const answer: SendRequestResponse = {
  status: 200,
  status_text: "OK",
  headers: {},
  body: "",
  body_base64: null,
  is_binary: false,
  time: 1,
  size: 0,
};
const ok = <T>(data: T): Result<T, string> => ({ status: "ok", data });
const fail = (error: string): Result<never, string> => ({ status: "error", error });

function session(extra: Partial<SessionRow> = {}): SessionRow {
  return {
    id: "s1",
    method: "post",
    url: "http://127.0.0.1:9/a?x=1",
    request: {
      method: "post",
      url: "http://127.0.0.1:9/a?x=1&y=2",
      headers: { "X-A": "1" },
      body: [104, 105],
      bodyTruncated: false,
    },
    ...extra,
  };
}

interface Fake extends RetryServices {
  sent: SendRequestParams[];
  stored: ForwardRuleConfig[];
  deleted: string[];
  slept: number[];
  opened: string[];
  held: BreakpointHitEvent[];
  aborted: string[];
}

function fake(change: Partial<RetryServices> = {}): Fake {
  const f: Fake = {
    sent: [],
    stored: [],
    deleted: [],
    slept: [],
    opened: [],
    held: [],
    aborted: [],
    send: async (params) => {
      f.sent.push(structuredClone(params));
      return ok(answer);
    },
    upsertRule: async (rule) => {
      f.stored.push(rule);
      return ok(null);
    },
    deleteRule: async (id) => {
      f.deleted.push(id);
      return ok(null);
    },
    loadRequestBody: async () => "stored body",
    openBreakpoints: (id) => f.opened.push(id),
    pendingHits: async () => ok(f.held),
    abortHit: async (hitId) => {
      f.aborted.push(hitId);
      return ok(null);
    },
    sleep: async (ms) => void f.slept.push(ms),
    now: () => 1_700_000_000_000,
    random: () => 0.5,
    ...change,
  };
  return f;
}

beforeEach(() => {
  toasts.length = 0;
});

describe("the numbers", () => {
  test.each([
    [0, 0, ATTEMPTS_INVALID],
    [101, 0, ATTEMPTS_INVALID],
    [1.5, 0, ATTEMPTS_INVALID],
    [1, -1, INTERVAL_INVALID],
    [1, 60001, INTERVAL_INVALID],
  ])("%s attempts, %s ms is refused before anything is sent", async (attempts, intervalMs, error) => {
    const services = fake();
    await expect(executeRequestRetry({ session: session(), attempts, intervalMs }, services)).rejects.toThrow(error);
    expect(services.sent).toEqual([]);
  });
});

describe("plain retries", () => {
  test("each attempt sends the captured request; failures are counted with their number; the interval is waited between", async () => {
    let n = 0;
    const services = fake({
      send: async () => (++n === 2 ? fail("Failed to send request: refused") : ok(answer)),
    });
    const result = await executeRequestRetry(
      { session: session(), proxy: "http://127.0.0.1:8800", attempts: 3, intervalMs: 50 },
      services,
    );
    expect(result).toEqual({
      attempts: 3,
      successCount: 2,
      failureCount: 1,
      failures: [{ attempt: 2, error: "Failed to send request: refused" }],
      cleanupError: null,
    });
    expect(services.slept).toEqual([50, 50]);
    expect(services.stored).toEqual([]);
  });

  test("the request: request URL, method upper-cased, headers, body as UTF-8, the proxy", async () => {
    const services = fake();
    await executeRequestRetry(
      { session: session(), proxy: "http://127.0.0.1:8800", attempts: 1, intervalMs: 0 },
      services,
    );
    expect(services.sent).toEqual([
      {
        url: "http://127.0.0.1:9/a?x=1&y=2",
        method: "POST",
        headers: { "X-A": "1" },
        body: "hi",
        proxy: "http://127.0.0.1:8800",
      },
    ]);
  });

  test("a row without its body in memory resends the stored body", async () => {
    const services = fake();
    const row = session({
      request: {
        method: "POST",
        url: "http://127.0.0.1:9/a",
        headers: {},
        body: null,
        bodySize: 11,
        bodyTruncated: false,
      },
    });
    await executeRequestRetry({ session: row, attempts: 1, intervalMs: 0 }, services);
    expect(services.sent[0].body).toBe("stored body");
  });

  test("the row reports its outcome", async () => {
    await retryFromRow(session(), "http://p", { attempts: 2, intervalMs: 0 }, fake());
    await retryFromRow(session(), "http://p", { attempts: 2, intervalMs: 0 }, fake({ send: async () => fail("") }));
    await retryFromRow(session(), "http://p", { attempts: 0, intervalMs: 0 }, fake());
    expect(toasts).toEqual([
      "success 重试完成：共 2 次，全部成功",
      "warning 重试完成：成功 0 次，失败 2 次",
      `error ${ATTEMPTS_INVALID}`,
    ]);
  });
});

describe("with a temporary breakpoint rule", () => {
  test("one attempt however many were asked, marked with the token, the rule removed afterwards", async () => {
    const services = fake();
    const result = await executeRequestRetry(
      { session: session(), attempts: 5, intervalMs: 10, breakpointMode: "both", openBreakpointsWindow: true },
      services,
    );
    expect(result.attempts).toBe(1);
    expect(services.sent).toHaveLength(1);
    expect(services.opened).toEqual(["s1"]);
    const [rule] = services.stored;
    expect(rule.id).toMatch(/^tmp_retry_bp_loyw3v28_[0-9a-z]{6}$/);
    const token = services.sent[0].headers["x-vantrel-retry-mark"];
    expect(token).toMatch(/^retry_loyw3v28_[0-9a-z]{6}$/);
    expect(rule.match?.headers).toEqual({ "x-vantrel-retry-mark": { type: "exact", value: token } });
    expect(services.deleted).toEqual([rule.id]);
    expect(pendingTemporaryRules()).toEqual([]);
  });

  test("the rule's wire form", () => {
    expect(
      createTemporaryBreakpointRule("tmp_retry_bp_1", "retry_1", "POST", "http://a.test:81/p/q?x=1&y=2", "response"),
    ).toEqual({
      id: "tmp_retry_bp_1",
      description: "Temporary retry breakpoint for POST http://a.test:81/p/q?x=1&y=2",
      enabled: true,
      stopAfterMatched: false,
      match: {
        domain: { type: "exact", value: "a.test" },
        originProtocol: null,
        port: null,
        path: { type: "exact", value: "/p/q" },
        query: { x: { type: "exact", value: "1" }, y: { type: "exact", value: "2" } },
        method: { type: "single", value: "POST" },
        headers: { "x-vantrel-retry-mark": { type: "exact", value: "retry_1" } },
      },
      actions: [
        {
          type: "breakpoint",
          id: null,
          enabled: true,
          mode: "response",
          timeoutSec: 60,
          condition: null,
          priority: null,
          preset: null,
        },
        {
          type: "modify_request",
          id: null,
          enabled: true,
          operations: [{ type: "remove_request_headers", keys: ["x-vantrel-retry-mark"] }],
        },
      ],
    });
    expect(createTemporaryBreakpointRule("r", "t", "GET", "http://a.test", "both").match).toMatchObject({
      path: { value: "/" },
      query: null,
    });
  });

  test.each([
    ["an error answer", async () => fail("Failed to send request: connection refused")],
    [
      "a thrown failure",
      async () => {
        throw new Error("socket closed");
      },
    ],
  ])("the rule is removed when the attempt fails with %s", async (_name, send) => {
    const services = fake({ send });
    const result = await executeRequestRetry(
      { session: session(), attempts: 1, intervalMs: 0, breakpointMode: "request" },
      services,
    );
    expect(result.failureCount).toBe(1);
    expect(services.deleted).toEqual([services.stored[0].id]);
  });

  test("a retry that ends while its exchange is held ends its hit with its rule, and only its own", async () => {
    const hit = (hit_id: string, rule_id: string) => ({ hit_id, rule_id, stage: "response" }) as BreakpointHitEvent;
    const services = fake();
    services.send = async () => {
      services.held.push(hit("mine", services.stored[0].id), hit("other", "rule_of_someone_else"));
      return fail("Failed to send request: timed out");
    };
    await executeRequestRetry({ session: session(), attempts: 1, intervalMs: 0, breakpointMode: "response" }, services);
    expect(services.aborted).toEqual(["mine"]);
    expect(services.deleted).toEqual([services.stored[0].id]);
  });

  test("a rule that cannot be stored stops the retry with what failed and the backend's text, and nothing is sent", async () => {
    const services = fake({ upsertRule: async () => fail("rules are read-only") });
    await expect(
      executeRequestRetry({ session: session(), attempts: 1, intervalMs: 0, breakpointMode: "both" }, services),
    ).rejects.toThrow("创建临时断点规则失败：rules are read-only");
    expect(services.sent).toEqual([]);
    const empty = fake({ upsertRule: async () => fail("") });
    await expect(
      executeRequestRetry({ session: session(), attempts: 1, intervalMs: 0, breakpointMode: "both" }, empty),
    ).rejects.toThrow("创建临时断点规则失败");
  });

  test("a failed removal is the clean-up error, reported", async () => {
    const services = fake({ deleteRule: async () => fail("") });
    const result = await retryFromRow(
      session(),
      "http://p",
      { attempts: 1, intervalMs: 0, breakpointMode: "both" },
      services,
    );
    expect(result?.cleanupError).toBe("删除临时断点规则失败");
    expect(toasts).toEqual(["success 重试完成：共 1 次，全部成功", "error 临时断点规则清理失败：删除临时断点规则失败"]);
  });

  test("while the retry waits, its rule is known as pending, so that leaving the page removes it", async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const services = fake({
      send: async () => {
        await held;
        return ok(answer);
      },
    });
    const running = executeRequestRetry(
      { session: session(), attempts: 1, intervalMs: 0, breakpointMode: "both" },
      services,
    );
    await vi.waitFor(() => expect(services.stored).toHaveLength(1));
    expect(pendingTemporaryRules()).toEqual([services.stored[0].id]);
    const beacons: [string, RequestInit | undefined][] = [];
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      beacons.push([url, init]);
      return new Response("null");
    });
    page.token = "secret-token";
    window.dispatchEvent(new Event("pagehide"));
    page.token = null;
    vi.unstubAllGlobals();
    release();
    await running;
    expect(pendingTemporaryRules()).toEqual([]);
    // The removal leaves as a keep-alive request, which outlives the page.
    expect(beacons).toHaveLength(1);
    const [[url, init]] = beacons;
    expect(url).toMatch(/\/ipc\/delete_forward_rule_config$/);
    expect(init?.keepalive).toBe(true);
    expect(new Headers(init?.headers).get("Authorization")).toBe("Bearer secret-token");
    expect(JSON.parse(String(init?.body))).toEqual({ id: services.stored[0].id });
  });
});

describe("at start", () => {
  test("temporary rules left behind are removed; other rules stay", async () => {
    const deleted: string[] = [];
    const rule = (id: string): ForwardRuleConfig => ({ id, description: "", enabled: true });
    const removed = await removeStaleRetryRules({
      listRules: async () => ok([rule("rule_1"), rule("tmp_retry_bp_a"), rule("tmp_retry_bp_b")]),
      deleteRule: async (id) => {
        deleted.push(id);
        return id === "tmp_retry_bp_b" ? fail("busy") : ok(null);
      },
    });
    expect(deleted).toEqual(["tmp_retry_bp_a", "tmp_retry_bp_b"]);
    expect(removed).toEqual(["tmp_retry_bp_a"]);
  });
});
