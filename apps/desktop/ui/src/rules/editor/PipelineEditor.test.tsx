import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Theme } from "@radix-ui/themes";
import { useState } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";

vi.mock("sonner", () => ({
  toast: Object.assign(() => undefined, { error: () => undefined, success: () => undefined, info: () => undefined }),
}));

import type { RuleMatchConfig } from "../../platform/bindings";
import type { RuleAction } from "../model";
import { PipelineEditor } from "./PipelineEditor";

afterEach(() => cleanup());

const match: RuleMatchConfig = {
  domains: [{ type: "wildcard", value: "*.a.test" }],
  path: { type: "wildcard", value: "/*" },
};

function mount(initial: RuleAction[]) {
  const seen: { actions: RuleAction[] } = { actions: initial };
  function Host() {
    const [actions, setActions] = useState(initial);
    return (
      <PipelineEditor
        actions={actions}
        match={match}
        readOnly={false}
        resolveNote={null}
        onChange={(next) => {
          seen.actions = next;
          setActions(next);
        }}
      />
    );
  }
  render(
    <Theme>
      <Host />
    </Theme>,
  );
  return seen;
}

describe("the pipeline", () => {
  test("choosing MapLocal disables the request stage but keeps its actions", () => {
    const seen = mount([{ type: "delay_request", id: "d", enabled: true, delayMs: 500 }]);
    fireEvent.click(screen.getByRole("radio", { name: "MapLocal" }));
    expect(seen.actions.map((a) => a.type)).toEqual(["forward", "delay_request"]);
    expect(seen.actions[0]).toMatchObject({ subType: "local_file", filePath: "", enabled: true });
    expect(screen.getByText("1 个动作 · 已禁用")).toBeTruthy();
    expect(screen.getByText("当前 Resolve 为 MapLocal，代理会直接构造本地响应，请求阶段动作已禁用。")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: "Pass Through" }));
    expect(seen.actions.map((a) => a.type)).toEqual(["delay_request"]);
    expect(screen.getByText("当前为 Pass Through")).toBeTruthy();
  });

  test("one click on 添加条件 adds status >= 400 to a response breakpoint", () => {
    const seen = mount([
      {
        type: "breakpoint",
        id: "b",
        enabled: true,
        mode: "response",
        timeoutSec: 60,
        condition: { logic: "and", conditions: [] },
      },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "添加条件" }));
    expect(seen.actions[0]).toMatchObject({
      mode: "response",
      condition: { logic: "and", conditions: [{ field: "status", operator: "gte", value: "400" }] },
    });
  });

  test.each([
    ["10", 30],
    ["500", 120],
    ["abc", 60],
  ])("typing %s into the breakpoint time-out stores %i", (typed, stored) => {
    const seen = mount([{ type: "breakpoint", id: "b", enabled: true, mode: "request", timeoutSec: 60 }]);
    const field = screen.getByRole("textbox", { name: "超时(秒)" });
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    expect(seen.actions[0]).toMatchObject({ mode: "request", timeoutSec: stored });
  });

  test("a MapRemote target using $3 with two wildcards warns of it", () => {
    mount([{ type: "map_remote", id: "m", enabled: true, target: "https://$1.b.test/$3" }]);
    expect(screen.getByRole("alert").textContent).toBe("未定义变量: $3");
    expect(screen.getByText("https://$1.b.test/$3")).toBeTruthy();
  });

  test("a rate limit preset of the response stage sets that direction only", () => {
    const seen = mount([
      { type: "rate_limit", id: "l", enabled: true, mode: "throttle", responseSpeed: { max: 1000, burst: 2000 } },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "3G" }));
    expect(seen.actions[0]).toEqual({
      type: "rate_limit",
      id: "l",
      enabled: true,
      mode: "throttle",
      responseSpeed: { max: 384, burst: 768 },
    });
    fireEvent.click(screen.getByRole("button", { name: "离线" }));
    expect(seen.actions[0]).toMatchObject({ mode: "offline", responseSpeed: { max: 384, burst: 768 } });
    expect(screen.getByText("该动作会在响应阶段中断传输，模拟下载中断或离线。")).toBeTruthy();
  });

  test("the variable field completes after $ and highlights what it holds", () => {
    const seen = mount([{ type: "map_remote", id: "m", enabled: true, target: "" }]);
    const field = screen.getByRole("textbox", { name: "目标地址" });
    fireEvent.change(field, { target: { value: "http://127.0.0.1/$", selectionStart: 18 } });
    const options = screen.getAllByRole("option").map((o) => o.textContent);
    expect(options.slice(0, 2)).toEqual(["$1通配符捕获变量", "$2通配符捕获变量"]);
    expect(options).toContain("$fullpathpath + query");
    fireEvent.mouseDown(screen.getAllByRole("option")[1]!);
    fireEvent.blur(field);
    expect(seen.actions[0]).toMatchObject({ target: "http://127.0.0.1/$2" });
    const backdrop = document.querySelector(".var-input-backdrop")!;
    expect([...backdrop.querySelectorAll(".var-variable")].map((s) => s.textContent)).toEqual(["$2"]);
    expect([...backdrop.querySelectorAll(".var-scheme")].map((s) => s.textContent)).toEqual(["http://"]);
  });

  test("the reject status is filtered by what is typed; picking one sets its reason", () => {
    const seen = mount([
      { type: "reject", id: "r", enabled: true, mode: "response", status: 403, reason: "Forbidden" },
    ]);
    const field = screen.getByRole("combobox", { name: "状态码" });
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "41" } });
    const options = screen.getAllByRole("option").map((o) => o.textContent);
    expect(options).toContain("418 I'm a teapot");
    expect(options.every((o) => o!.includes("41"))).toBe(true);
    fireEvent.mouseDown(screen.getByRole("option", { name: "418 I'm a teapot" }));
    expect(seen.actions[0]).toMatchObject({ status: 418, reason: "I'm a teapot" });
    fireEvent.change(field, { target: { value: "999" } });
    expect(screen.getByText("未找到匹配的状态码")).toBeTruthy();
    fireEvent.change(field, { target: { value: "" } });
    fireEvent.blur(field);
    expect(seen.actions[0]).toMatchObject({ status: 403 });
  });
});
