import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Theme } from "@radix-ui/themes";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

// The backend's forward rules held in memory; `refuse` makes the next upsert fail with a text.
const backend = { rules: [] as Array<Record<string, unknown>> };
const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
let refuse: string | null = null;

vi.mock("../../platform/transport", () => ({
  readAgainIfLost: <T,>(read: () => Promise<T>) => read(),
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args: structuredClone(args) });
    switch (cmd) {
      case "get_forward_rules_config":
        return structuredClone(backend.rules);
      case "upsert_forward_rule_config": {
        if (refuse !== null) {
          const text = refuse;
          refuse = null;
          throw text;
        }
        const rule = args.rule as { id: string };
        const at = backend.rules.findIndex((r) => r.id === rule.id);
        if (at >= 0) backend.rules[at] = rule;
        else backend.rules.push(rule);
        return null;
      }
      default:
        throw `unknown ${cmd}`;
    }
  },
  Channel: class {},
  TransportError: class extends Error {},
  page: { token: null, label: "main", native: false },
}));

const toasts: string[] = [];
const record = (kind: string) => (text: string, options?: { description?: string }) =>
  toasts.push(`${kind} ${text}${options?.description ? ` | ${options.description}` : ""}`);
vi.mock("sonner", () => ({
  toast: Object.assign(record("toast"), { error: record("error"), success: record("success"), info: record("info") }),
}));

const { useRulesStore } = await import("../rulesStore");
const { RuleEditor } = await import("./RuleEditor");
const { DRAFT_PREFIX } = await import("./model/saving");
const { addRowToRules } = await import("../quickRule");
const initial = useRulesStore.getState();

const matched = { domains: [{ type: "exact", value: "api.test" }], path: { type: "exact", value: "/v1" } };
const wire = (id: string, over: Record<string, unknown> = {}) => ({
  id,
  description: id,
  enabled: true,
  match: matched,
  actions: [],
  ...over,
});

beforeEach(async () => {
  useRulesStore.setState(initial, true);
  localStorage.clear();
  backend.rules = [wire("rule_a"), wire("rule_b")];
  calls.length = 0;
  toasts.length = 0;
  refuse = null;
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  await useRulesStore.getState().loadRules();
  calls.length = 0;
});

afterEach(() => cleanup());

function Editor() {
  const id = useRulesStore((s) => s.selectedRuleId);
  return <RuleEditor ruleId={id} />;
}

function show(id = "rule_a") {
  act(() => useRulesStore.getState().selectRule(id));
  return render(
    <Theme>
      <Editor />
    </Theme>,
  );
}

async function renameTo(text: string) {
  fireEvent.click(screen.getByRole("button", { name: "规则描述" }));
  const field = screen.getByRole("textbox", { name: "规则描述" });
  fireEvent.change(field, { target: { value: text } });
  fireEvent.blur(field);
}

const upserts = () => calls.filter((c) => c.cmd === "upsert_forward_rule_config");
const stored = (id: string) => localStorage.getItem(DRAFT_PREFIX + id);

describe("the working copy", () => {
  test("an edit is kept in local storage; saving sends one command with it and removes the copy", async () => {
    show();
    await renameTo("renamed");
    expect(JSON.parse(stored("rule_a")!).description).toBe("renamed");
    expect(screen.getByRole("button", { name: /保存/ }).dataset.dirty).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: /保存/ }));
    await waitFor(() => expect(toasts).toContain('success 配置已生效 | 规则 "rule_a" 已保存'));
    expect(upserts()).toHaveLength(1);
    expect(upserts()[0]!.args.rule).toMatchObject({ id: "rule_a", description: "renamed" });
    expect(stored("rule_a")).toBeNull();
    expect(screen.getByRole("button", { name: /保存/ }).dataset.dirty).toBeUndefined();
  });

  test("a stored copy is restored with a notice; one that does not parse is removed", () => {
    localStorage.setItem(
      DRAFT_PREFIX + "rule_a",
      JSON.stringify({ ...wire("rule_a"), description: "from draft", match: matched }),
    );
    localStorage.setItem(DRAFT_PREFIX + "rule_b", "{not json");
    show("rule_a");
    expect(screen.getByRole("button", { name: "规则描述" }).textContent).toBe("from draft");
    expect(toasts).toContain("info 已恢复未保存的草稿 | 点击保存以应用更改");
    cleanup();
    toasts.length = 0;
    show("rule_b");
    expect(stored("rule_b")).toBeNull();
    expect(toasts).toEqual([]);
  });

  test("an edit undone leaves no copy; a kept copy equal to the rule is dropped without a notice", async () => {
    show();
    await renameTo("changed");
    expect(stored("rule_a")).not.toBeNull();
    await renameTo("rule_a");
    expect(stored("rule_a")).toBeNull();
    cleanup();
    localStorage.setItem(DRAFT_PREFIX + "rule_b", JSON.stringify(wire("rule_b")));
    show("rule_b");
    expect(stored("rule_b")).toBeNull();
    expect(toasts).toEqual([]);
  });

  test("a rule holding MapRemote and Reject keeps only the Reject and says so", async () => {
    backend.rules = [
      wire("rule_a", {
        actions: [
          { type: "forward", id: "m", subType: "service", target: "http://127.0.0.1:1" },
          { type: "reject", id: "r", status: 403 },
        ],
      }),
    ];
    await useRulesStore.getState().loadRules();
    show();
    expect(screen.getByText("检测到多个 Resolve，已自动保留最后一个。")).toBeTruthy();
    expect(screen.getAllByTestId("action-card").map((c) => c.dataset.actionType)).toEqual(["reject"]);
  });
});

describe("saving refuses what is wrong and loses nothing", () => {
  test("an invalid working copy shows the first message and sends nothing", async () => {
    localStorage.setItem(
      DRAFT_PREFIX + "rule_a",
      JSON.stringify(
        wire("rule_a", {
          actions: [
            { type: "breakpoint", id: "b", mode: "request", timeoutSec: 500 },
            { type: "reject", id: "r", status: 200 },
          ],
        }),
      ),
    );
    show();
    expect(screen.getByText("规则配置存在 2 处输入问题")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /保存/ }));
    await waitFor(() => expect(toasts.some((t) => t.startsWith("error 规则配置无效 | 动作 1: "))).toBe(true));
    expect(upserts()).toHaveLength(0);
    expect(backend.rules[0]).toEqual(wire("rule_a"));
  });

  test("a rule the backend refuses shows its text; the working copy and the other rules stay", async () => {
    show();
    await renameTo("kept");
    refuse = "Failed to upsert forward rule config: invalid value";
    fireEvent.click(screen.getByRole("button", { name: /保存/ }));
    await waitFor(() =>
      expect(toasts).toContain("error 更新规则失败 | Failed to upsert forward rule config: invalid value"),
    );
    expect(screen.getByRole("button", { name: "规则描述" }).textContent).toBe("kept");
    expect(JSON.parse(stored("rule_a")!).description).toBe("kept");
    expect(useRulesStore.getState().rules.map((r) => [r.id, r.description])).toEqual([
      ["rule_a", "rule_a"],
      ["rule_b", "rule_b"],
    ]);
  });

  test("a rule without conditions asks first; cancelling saves nothing", async () => {
    backend.rules = [wire("rule_a", { match: {} })];
    await useRulesStore.getState().loadRules();
    show();
    await renameTo("global");
    fireEvent.click(screen.getByRole("button", { name: /保存/ }));
    expect(
      await screen.findByText("该配置未设置任何匹配条件，保存后将应用于所有请求。确定要继续保存吗？"),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(upserts()).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: /保存/ }));
    fireEvent.click(await screen.findByRole("button", { name: "确认保存" }));
    await waitFor(() => expect(upserts()).toHaveLength(1));
  });

  test("a Rewrite Method / Path edit travels as the operation's url, nothing else", async () => {
    backend.rules = [
      wire("rule_a", {
        actions: [{ type: "modify_request", id: "q", operations: [{ type: "rewrite_request_target" }] }],
      }),
    ];
    await useRulesStore.getState().loadRules();
    show();
    const path = screen.getByRole("textbox", { name: "Path" });
    fireEvent.change(path, { target: { value: "/v2/items" } });
    fireEvent.blur(path);
    fireEvent.click(screen.getByRole("button", { name: /保存/ }));
    await waitFor(() => expect(upserts()).toHaveLength(1));
    const rule = upserts()[0]!.args.rule as { actions: Array<{ operations: unknown[] }> };
    expect(rule.actions[0]!.operations).toEqual([{ type: "rewrite_request_target", url: "/v2/items" }]);
  });
});

describe("request addresses in the editor", () => {
  test("two addresses differing only in their paths are refused with the inconsistency text", () => {
    show();
    const input = screen.getByRole("textbox", { name: "请求地址输入" });
    fireEvent.change(input, { target: { value: "https://a.test/x, https://b.test/y" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.getByText("多个 URL 的协议、端口、路径或 Query 不一致，请拆成多条规则")).toBeTruthy();
    expect(JSON.parse(stored("rule_a") ?? "null")).toBeNull();
  });

  test("pasted addresses become the rule's hosts", () => {
    show();
    const input = screen.getByRole("textbox", { name: "请求地址输入" });
    fireEvent.change(input, { target: { value: "api.test/v1；*.cdn.test/v1" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.getAllByTestId("address-row").map((r) => r.textContent)).toEqual(
      expect.arrayContaining([expect.stringContaining("api.test/v1"), expect.stringContaining("*.cdn.test/v1")]),
    );
    expect(JSON.parse(stored("rule_a")!).match.domains).toEqual([
      { type: "exact", value: "api.test" },
      { type: "wildcard", value: "*.cdn.test" },
    ]);
  });
});

test("the advanced port field shows the port an address set", () => {
  show();
  fireEvent.click(screen.getByRole("button", { name: "高级模式" }));
  fireEvent.click(screen.getByRole("button", { name: "删除请求地址 api.test/v1" }));
  const input = screen.getByRole("textbox", { name: "请求地址输入" });
  fireEvent.change(input, { target: { value: "http://api.test:8080/v1" } });
  fireEvent.keyDown(input, { key: "Enter" });
  expect((screen.getByRole("textbox", { name: "端口" }) as HTMLInputElement).value).toBe("8080");
});

describe("quick rules from a session", () => {
  const row = { id: "s1", url: "http://api.test/v1?b=2&a=1", domain: "api.test" };

  test("a quick breakpoint is created once; the second time opens the first", async () => {
    expect(await addRowToRules(row, "breakpoint")).toBe(true);
    const created = backend.rules.at(-1) as {
      id: string;
      description: string;
      match: unknown;
      actions: Array<Record<string, unknown>>;
    };
    expect(created.description).toBe("Quick 断点 for api.test/v1");
    expect(created.match).toEqual({
      domains: [{ type: "exact", value: "api.test" }],
      path: { type: "exact", value: "/v1" },
      query: { b: { type: "exact", value: "2" }, a: { type: "exact", value: "1" } },
    });
    expect(created.actions[0]).toMatchObject({ type: "breakpoint", mode: "both", timeoutSec: 60 });
    expect(toasts).toContain("success 规则已创建");
    expect(useRulesStore.getState().selectedRuleId).toBe(created.id);
    toasts.length = 0;
    const count = backend.rules.length;
    expect(await addRowToRules({ ...row, url: "http://api.test/v1?a=1&b=2" }, "breakpoint")).toBe(true);
    expect(backend.rules).toHaveLength(count);
    expect(toasts).toEqual([`success 已匹配到已有规则：${created.id}`]);
  });

  test("a row without a host says so and creates nothing", async () => {
    expect(await addRowToRules({ url: "", domain: "" }, "reject")).toBe(false);
    expect(toasts).toEqual(["error 无法解析域名"]);
    expect(upserts()).toHaveLength(0);
  });
});

describe("focus requests from the rule chips", () => {
  test("the shown rule's target is highlighted; another rule's waits until it is shown", async () => {
    const { RULE_EDITOR_FOCUS_EVENT } = await import("../ruleSummary");
    show("rule_a");
    const focus = (ruleId: string, targetId: string) =>
      act(() => void window.dispatchEvent(new CustomEvent(RULE_EDITOR_FOCUS_EVENT, { detail: { ruleId, targetId } })));
    focus("rule_a", "resolve-section");
    expect(document.getElementById("resolve-section")!.classList.contains("editor-focus-flash")).toBe(true);
    focus("rule_b", "response-actions-section");
    expect(document.getElementById("response-actions-section")!.classList.contains("editor-focus-flash")).toBe(false);
    act(() => useRulesStore.getState().selectRule("rule_b"));
    await waitFor(() =>
      expect(document.getElementById("response-actions-section")!.classList.contains("editor-focus-flash")).toBe(true),
    );
  });
});
