import { describe, expect, test } from "vitest";

import { eventually, openWindow } from "./harness";
import {
  appendHeaders,
  browser,
  card,
  chooseFromMenu,
  context,
  headersBox,
  heldHit,
  origin,
  page,
  pending,
  SHELL_NOT_YET,
  useBreakpointsHarness,
  vantrel,
} from "./breakpoints-harness";
import { curlThrough } from "./traffic";

useBreakpointsHarness();

describe("the breakpoints window", () => {
  test("holds a request, counts down, and sends the added header with 提交修改", async () => {
    const curl = curlThrough(vantrel.proxyPort, origin.url("/held"));
    await card().waitFor();
    await expect(card().textContent()).resolves.toContain("请求断点");
    const text = (await card().textContent()) ?? "";
    expect(text).toContain(origin.url("/held"));
    expect(text).toContain("Method GET");
    expect(text).toContain("timeout 30s");
    expect(text).toMatch(/(30|29)s/);
    await page.getByText("待处理断点, 共 1 条").waitFor();
    // The countdown moves.
    await eventually(
      async () => /(29|28)s/.test((await card().locator(".bp-card-seconds").textContent()) ?? ""),
      "the countdown to move",
      3000,
    );
    expect(origin.requests).toHaveLength(0);

    await appendHeaders("X-Test: 1");
    await page.getByRole("button", { name: "提交修改" }).click();
    const result = await curl;
    expect(result.status).toBe(200);
    expect(origin.requests.at(-1)?.headers["x-test"]).toBe("1");
    await page.getByText("暂无断点").waitFor();
    await page.getByText("待处理断点, 共 0 条").waitFor();
  });

  test("abort ends the request, and the session records the breakpoint abort", async () => {
    // The answer is awaited below; its failure is what this test expects.
    const curl = curlThrough(vantrel.proxyPort, origin.url("/held")).then(
      (result) => `answered ${result.status}`,
      (error: Error) => error.message,
    );
    const hit = await heldHit();
    await card().waitFor();
    await chooseFromMenu(/中止请求/);
    // The connection closes without an answer.
    await expect(curl).resolves.toMatch(/Empty reply from server/);
    expect(origin.requests).toHaveLength(0);
    await page.getByText("暂无断点").waitFor();
    const aborted = await eventually(async () => {
      const list = await vantrel.ok<{ sessions: { id: string; error_msg?: string | null }[] }>("list_sessions", {
        filter: { page: 1, page_size: 50, sort_by: "created_at", sort_order: "desc" },
      });
      return list.sessions.find((session) => session.id === hit.session_id && session.error_msg);
    }, "the aborted session's error");
    expect(aborted.error_msg).toContain("BP_ABORT_REQUEST|断点手动中止（request）");
  });

  test("continue without changes ignores the edits", async () => {
    const curl = curlThrough(vantrel.proxyPort, origin.url("/held"));
    await card().waitFor();
    await appendHeaders("X-Ignored: 1");
    await chooseFromMenu(/放行（不修改）/);
    expect((await curl).status).toBe(200);
    expect(origin.requests.at(-1)?.headers["x-ignored"]).toBeUndefined();
    await page.getByText("暂无断点").waitFor();
  });

  test("a hit whose time runs out while it is edited says so and sends nothing", async () => {
    // The backend holds a hit 30 s at least: this window's clock is moved on
    // instead (a context's clock is shared by its pages, so a context of its own).
    const lateContext = await browser.newContext();
    const late = await lateContext.newPage();
    const errors: string[] = [];
    late.on("pageerror", (error) => errors.push(error.message));
    await late.clock.install();
    try {
      await late.goto(vantrel.pageUrl("breakpoints", "/breakpoints"));
      await late.getByText("暂无断点").waitFor();
      const curl = curlThrough(vantrel.proxyPort, origin.url("/held"));
      const hit = await heldHit();
      await card(late).waitFor();
      await appendHeaders("X-Late: 1", late);
      await late.clock.setSystemTime(Date.now() + 31_000);
      await late.getByText("断点已超时，后端将按原样放行，修改不会发送。").waitFor();
      await expect(late.getByRole("button", { name: "提交修改" }).isDisabled()).resolves.toBe(true);
      await expect(late.getByRole("button", { name: "更多操作" }).isDisabled()).resolves.toBe(true);
      await expect(card(late).locator(".bp-card-seconds").textContent()).resolves.toBe("0s");
      // Nothing went to the backend: the hit is still held there.
      expect((await pending()).map((item) => item.hit_id)).toEqual([hit.hit_id]);
      expect(origin.requests).toHaveLength(0);
      await vantrel.ok("resolve_breakpoint", { decision: { hit_id: hit.hit_id, action: "continue", patch: null } });
      expect((await curl).status).toBe(200);
      expect(origin.requests.at(-1)?.headers["x-late"]).toBeUndefined();
      await late.getByText("暂无断点").waitFor();
      expect(errors).toEqual([]);
    } finally {
      await lateContext.close();
    }
  });

  test("a hit answered in another window leaves this one, which says so", async () => {
    const other = await openWindow(context, vantrel, "breakpoints", "/breakpoints", SHELL_NOT_YET);
    try {
      // Earlier tests' notices gone first.
      await eventually(
        async () => (await page.getByText("该断点已在其他窗口处理").count()) === 0,
        "older notices to go",
      );
      const curl = curlThrough(vantrel.proxyPort, origin.url("/held"));
      await card().waitFor();
      await card(other.page).waitFor();
      await appendHeaders("X-Mine: 1");
      await chooseFromMenu(/放行（不修改）/, other.page);
      expect((await curl).status).toBe(200);
      await page.getByText("该断点已在其他窗口处理").waitFor();
      await page.getByText("暂无断点").waitFor();
      await other.page.getByText("暂无断点").waitFor();
      expect(await other.page.getByText("该断点已在其他窗口处理").count()).toBe(0);
      expect(origin.requests.at(-1)?.headers["x-mine"]).toBeUndefined();
      expect(other.problems.errors).toEqual([]);
    } finally {
      await other.page.close();
    }
  });

  test("a decision the backend refuses is shown, not swallowed", async () => {
    // A window that missed the hit's resolution: its socket drops the event.
    const deaf = await context.newPage();
    const errors: string[] = [];
    deaf.on("console", (message) => {
      if (message.type() === "error" && !SHELL_NOT_YET.some((pattern) => pattern.test(message.text())))
        errors.push(message.text());
    });
    await deaf.routeWebSocket(/\/ipc/, (socket) => {
      const server = socket.connectToServer();
      server.onMessage((message) => {
        if (typeof message === "string" && message.includes('"Resolved"')) return;
        socket.send(message);
      });
    });
    try {
      await deaf.goto(vantrel.pageUrl("breakpoints", "/breakpoints"));
      const curl = curlThrough(vantrel.proxyPort, origin.url("/held"));
      const hit = await heldHit();
      await card(deaf).waitFor();
      await vantrel.ok("resolve_breakpoint", { decision: { hit_id: hit.hit_id, action: "continue", patch: null } });
      expect((await curl).status).toBe(200);
      await deaf.getByRole("button", { name: "提交修改" }).click();
      await deaf.getByText("Breakpoint hit not found or already resolved").waitFor();
      // The window's own words say what failed; the backend's text is the detail.
      const shown = deaf.locator("[data-sonner-toast]", { hasText: "Breakpoint hit not found or already resolved" });
      expect(await shown.locator("[data-title]").innerText()).toBe("处理断点失败");
      expect(await shown.locator("[data-description]").innerText()).toBe(
        "Breakpoint hit not found or already resolved",
      );
      expect(errors.every((text) => text.startsWith("处理断点失败:"))).toBe(true);
    } finally {
      await deaf.close();
    }
  });

  test("header lines: split at line breaks and the first colon, nameless lines dropped, bad names refused", async () => {
    const curl = curlThrough(vantrel.proxyPort, origin.url("/held"));
    const hit = await heldHit();
    await card().waitFor();
    await appendHeaders("Bad Name: x");
    await page.getByRole("button", { name: "提交修改" }).click();
    await page.getByText("请求头名称无效：Bad Name。未发送任何修改。").waitFor();
    expect((await pending()).map((item) => item.hit_id)).toEqual([hit.hit_id]);

    const box = headersBox();
    const kept = (await box.inputValue()).replace("\nBad Name: x", "");
    await box.fill(`${kept}\n: nameless\nX-A: 1\r\nX-B: two: parts\rX-C:3`);
    await page.getByRole("button", { name: "提交修改" }).click();
    expect((await curl).status).toBe(200);
    const seen = origin.requests.at(-1)?.headers ?? {};
    expect([seen["x-a"], seen["x-b"], seen["x-c"]]).toEqual(["1", "two: parts", "3"]);
    expect(Object.values(seen)).not.toContain("nameless");
  });

  test("an edited body of another length reaches the origin whole", async () => {
    const curl = curlThrough(vantrel.proxyPort, origin.url("/held"), [
      "-X",
      "POST",
      "-H",
      "Content-Type: text/plain",
      "--data",
      "hello",
    ]);
    await card().waitFor();
    const body = page.getByRole("textbox", { name: "请求体 Body（Raw）" });
    await eventually(async () => (await body.inputValue()) === "hello", "the held body");
    await body.fill("hello, a much longer body ✓");
    await page.getByRole("button", { name: "提交修改" }).click();
    expect((await curl).status).toBe(200);
    const seen = origin.requests.at(-1);
    expect(seen?.body.toString()).toBe("hello, a much longer body ✓");
    expect(seen?.headers["content-length"]).toBe(String(Buffer.byteLength("hello, a much longer body ✓")));
  });

  test("a binary response body is shown in hex and never sent back", async () => {
    const curl = curlThrough(vantrel.proxyPort, origin.url("/resp-bytes"));
    await card().waitFor();
    await expect(card().textContent()).resolves.toContain("响应断点");
    await page.getByText("响应回传前暂停").waitFor();
    await page.getByText("当前为二进制内容，暂不支持编辑，仅支持查看。").waitFor();
    await page.getByTestId("hex-viewer").waitFor();
    expect(await page.getByRole("textbox", { name: "响应体 Body（Raw）" }).count()).toBe(0);
    await page.getByRole("textbox", { name: "Status Code" }).fill("203");
    await page.getByRole("button", { name: "提交修改" }).click();
    const result = await curl;
    expect(result.status).toBe(203);
    expect(result.body).toBe(Buffer.from(Array.from({ length: 64 }, (_, i) => i)).toString());
  });
});

describe("the main window", () => {
  test("a hit opens the breakpoints window and marks the session's row until it is answered", async () => {
    const own = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    try {
      const main = await openWindow(own, vantrel, "main", "/", SHELL_NOT_YET);
      await main.page.getByText("选择一个请求以查看详情").waitFor();
      // The table is live once a first exchange shows.
      await curlThrough(vantrel.proxyPort, origin.url("/warm-up"));
      await main.page.locator('[role="row"][data-session-id]').first().waitFor();
      const popup = own.waitForEvent("page");
      const curl = curlThrough(vantrel.proxyPort, origin.url("/held"));
      const opened = await popup;
      const popupErrors: string[] = [];
      opened.on("pageerror", (error) => popupErrors.push(error.message));
      await card(opened).waitFor();
      expect(decodeURIComponent(opened.url())).toContain("breakpoints");

      const row = main.page.locator('[role="row"].st-breakpoint');
      await row.waitFor();
      await expect(row.textContent()).resolves.toContain("/held");
      await row.locator(".st-bp-status").hover();
      await main.page.getByRole("button", { name: /请求断点等待决策中 \d+s/ }).waitFor();

      await chooseFromMenu(/放行（不修改）/, opened);
      expect((await curl).status).toBe(200);
      await main.page.locator('[role="row"].st-breakpoint').waitFor({ state: "detached" });
      await opened.getByText("暂无断点").waitFor();
      expect(popupErrors).toEqual([]);
      expect(main.problems.violations).toEqual([]);
      expect(main.problems.errors).toEqual([]);
    } finally {
      await own.close();
    }
  });

  test("a browser that opens windows only on a click: a toast opens the window, and the held row says how", async () => {
    const own = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    // An ordinary browser's popup blocker: a window asked for without a click is refused.
    await own.addInitScript(() => {
      const open = window.open.bind(window);
      let clickedAt = -Infinity;
      document.addEventListener("click", (event) => event.isTrusted && (clickedAt = performance.now()), true);
      window.open = (...args: Parameters<typeof window.open>) =>
        performance.now() - clickedAt < 1000 ? open(...args) : null;
    });
    try {
      const main = await openWindow(own, vantrel, "main", "/", SHELL_NOT_YET);
      await main.page.getByText("选择一个请求以查看详情").waitFor();
      await curlThrough(vantrel.proxyPort, origin.url("/warm-up"));
      await main.page.locator('[role="row"][data-session-id]').first().waitFor();
      const curl = curlThrough(vantrel.proxyPort, origin.url("/held"));
      const toast = main.page.locator("[data-sonner-toast]").filter({ hasText: "浏览器拦截了断点窗口" });
      await toast.waitFor();
      expect(own.pages()).toHaveLength(1);
      const popup = own.waitForEvent("page");
      await toast.getByRole("button", { name: "打开窗口" }).click();
      const opened = await popup;
      await card(opened).waitFor();
      await opened.close();

      // The held row says how to reach its hit, and a click there opens it.
      const row = main.page.locator('[role="row"].st-breakpoint');
      const status = row.getByRole("button", { name: "请求断点等待决策中" });
      expect(await status.innerText()).toContain("点击处理");
      const again = own.waitForEvent("page");
      await status.click();
      const reopened = await again;
      await card(reopened).waitFor();
      await chooseFromMenu(/放行（不修改）/, reopened);
      expect((await curl).status).toBe(200);
      expect(main.problems.violations).toEqual([]);
      expect(main.problems.errors).toEqual([]);
    } finally {
      await own.close();
    }
  });
});
