import { describe, expect, test } from "vitest";

import { eventually, openWindow } from "./harness";
import {
  browser,
  card,
  headersBox,
  heldHit,
  origin,
  page,
  pending,
  second,
  SHELL_NOT_YET,
  useBreakpointsHarness,
  vantrel,
} from "./breakpoints-harness";
import { curlThrough } from "./traffic";

// What a hit's edits send: the bytes at the origin.
useBreakpointsHarness();

const MULTIPART_BODY =
  '--XyZ\r\nContent-Disposition: form-data; name="note"\r\n\r\nfirst line\nsecond line\r\n--XyZ\r\n' +
  'Content-Disposition: form-data; name="file"; filename="a.txt"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n';

describe("what the edits send", () => {
  test("an edited URL naming another origin goes there, only there, and the record keeps it", async () => {
    const curl = curlThrough(vantrel.proxyPort, origin.url("/held?from=first"));
    const hit = await heldHit();
    await card().waitFor();
    const edited = second.url("/landed?to=second");
    await page.getByRole("textbox", { name: "URL" }).fill(edited);
    await page.getByRole("button", { name: "提交修改" }).click();
    expect((await curl).status).toBe(200);
    expect(second.requests.map((request) => request.url)).toEqual(["/landed?to=second"]);
    expect(second.requests[0].headers.host).toBe(`127.0.0.1:${second.port}`);
    expect(origin.requests).toHaveLength(0);
    const recorded = await eventually(async () => {
      const list = await vantrel.ok<{ sessions: { id: string; url: string }[] }>("list_sessions", {
        filter: { page: 1, page_size: 50, sort_by: "created_at", sort_order: "desc" },
      });
      return list.sessions.find((session) => session.id === hit.session_id);
    }, "the session recorded");
    expect(recorded.url).toBe(edited);
    // And the session list shows it so.
    const own = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    try {
      const main = await openWindow(own, vantrel, "main", "/", SHELL_NOT_YET);
      const row = main.page.locator(`[role="row"][data-session-id="${hit.session_id}"]`);
      await row.waitFor();
      const text = (await row.textContent()) ?? "";
      expect(text).toContain("/landed?to=second");
      expect(text).not.toContain("from=first");
    } finally {
      await own.close();
    }
  });

  test("one character edited in a multipart body: every line break and byte else arrives as it was", async () => {
    const curl = curlThrough(vantrel.proxyPort, origin.url("/held"), [
      "-X",
      "POST",
      "-H",
      "Content-Type: multipart/form-data; boundary=XyZ",
      "--data-binary",
      MULTIPART_BODY,
    ]);
    await card().waitFor();
    const body = page.getByRole("textbox", { name: "请求体 Body（Raw）" });
    await eventually(async () => (await body.inputValue()).includes("hello"), "the held body");
    const labels = await page.getByTestId("body-line-breaks").allTextContents();
    const at = (await body.inputValue()).indexOf("hello") + "hello".length;
    await body.evaluate((element, caret) => (element as HTMLTextAreaElement).setSelectionRange(caret, caret), at);
    await body.press("!");
    await page.getByRole("button", { name: "提交修改" }).click();
    expect((await curl).status).toBe(200);
    const seen = origin.requests.at(-1);
    expect(seen?.body.toString("latin1")).toBe(MULTIPART_BODY.replace("hello", "hello!"));
    // The editor said which line breaks the body uses.
    expect(labels).toEqual(["换行符：混合：CRLF 10，LF 1"]);
  });

  test("an emptied field says it means unchanged, and the held value goes on", async () => {
    const curl = curlThrough(vantrel.proxyPort, origin.url("/held?kept=1"), ["-H", "X-Kept: yes"]);
    await card().waitFor();
    const url = page.getByRole("textbox", { name: "URL" });
    await url.fill("");
    await expect(url.getAttribute("placeholder")).resolves.toBe("留空表示不修改");
    await headersBox().fill("");
    await expect(headersBox().getAttribute("placeholder")).resolves.toBe("留空表示不修改");
    await page.getByRole("button", { name: "提交修改" }).click();
    expect((await curl).status).toBe(200);
    expect(origin.requests.at(-1)?.url).toBe("/held?kept=1");
    expect(origin.requests.at(-1)?.headers["x-kept"]).toBe("yes");
  });

  test("past the limit of held hits, the window says how many went on unheld", async () => {
    const before = await vantrel.ok<{ max_pending: number }>("get_breakpoint_runtime_config");
    await vantrel.ok("update_breakpoint_runtime_config", { config: { max_pending: 5 } });
    const curls: Promise<unknown>[] = [];
    try {
      for (let i = 0; i < 5; i += 1)
        curls.push(curlThrough(vantrel.proxyPort, origin.url(`/held?n=${i}`)).catch(() => undefined));
      await eventually(async () => (await pending()).length === 5, "five held");
      const passed = await curlThrough(vantrel.proxyPort, origin.url("/held?n=sixth"));
      expect(passed.status).toBe(200);
      const arrived = origin.requests.map((request) => request.url).filter((url) => url.startsWith("/held?n="));
      expect(arrived).toEqual(["/held?n=sixth"]);
      await page.getByText("已达上限，放行 1 条").waitFor();
      await page.getByText("待处理断点, 共 5 条").waitFor();
    } finally {
      for (const hit of await pending())
        await vantrel.call("resolve_breakpoint", { decision: { hit_id: hit.hit_id, action: "continue", patch: null } });
      await Promise.all(curls);
      await vantrel.ok("update_breakpoint_runtime_config", { config: before });
    }
    await page.getByText("暂无断点").waitFor();
    expect(await page.getByText(/已达上限/).count()).toBe(0);
  });
});
