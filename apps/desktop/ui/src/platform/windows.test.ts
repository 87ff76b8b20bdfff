import { describe, expect, test } from "vitest";

import type { EventMessage } from "./events";
import { AppWindow } from "./shell";
import type { HandshakeServices } from "./windows";
import { openWindowWithInit, readInitialPayload } from "./windows";

// Named events and a clock under the test's hand.
function fakeServices() {
  const handlers = new Map<string, ((message: EventMessage<unknown>) => void)[]>();
  const sent: { target: string; event: string; payload?: unknown }[] = [];
  const logs: string[] = [];
  let timer: (() => void) | null = null;
  const services: HandshakeServices = {
    listen: async <T>(event: string, handler: (message: EventMessage<T>) => void) => {
      const list = handlers.get(event) ?? [];
      const h = handler as (message: EventMessage<unknown>) => void;
      list.push(h);
      handlers.set(event, list);
      return () =>
        handlers.set(
          event,
          (handlers.get(event) ?? []).filter((x) => x !== h),
        );
    },
    emitTo: async (target, event, payload) => {
      sent.push(payload === undefined ? { target, event } : { target, event, payload });
    },
    log: (message) => logs.push(message),
    setTimer: (callback) => {
      timer = callback;
      return () => {
        timer = null;
      };
    },
  };
  const fire = (event: string, payload: unknown) => {
    for (const h of [...(handlers.get(event) ?? [])]) h({ event, id: 1, payload });
  };
  return {
    services,
    sent,
    logs,
    fire,
    expire: () => timer?.(),
    listeners: (event: string) => (handlers.get(event) ?? []).length,
  };
}

const opened =
  (label: string, wasExisting = false) =>
  async () => ({ window: new AppWindow(label), wasExisting });

describe("the ready/initial hand-shake", () => {
  test("a window that says it is ready before the opener knows it still completes at once", async () => {
    const fake = fakeServices();
    const ready = await openWindowWithInit(
      {
        opener: async () => {
          fake.fire("send-request-ready", {});
          return { window: new AppWindow("send-request"), wasExisting: false };
        },
        readyEvent: "send-request-ready",
        initialEvent: "send-request-initial",
        payload: '{"method":"GET"}',
      },
      fake.services,
    );
    expect(ready).toBe(true);
    expect(fake.sent).toEqual([{ target: "send-request", event: "send-request-initial", payload: '{"method":"GET"}' }]);
    expect(fake.listeners("send-request-ready")).toBe(0);
  });

  test("without a ready event the initial data goes anyway after the time-out, and the log says so", async () => {
    const fake = fakeServices();
    const wait = openWindowWithInit(
      {
        opener: opened("send-request"),
        readyEvent: "send-request-ready",
        initialEvent: "send-request-initial",
        payload: "{}",
      },
      fake.services,
    );
    await new Promise((r) => setTimeout(r, 0));
    fake.expire();
    expect(await wait).toBe(false);
    expect(fake.logs).toEqual(["send-request-ready timeout, sending initial data anyway"]);
    expect(fake.sent).toHaveLength(1);
  });

  test("a tool window counts only its own label and tool id", async () => {
    const fake = fakeServices();
    const matches = (payload: unknown, window: AppWindow) => {
      const p = payload as { label?: string; toolId?: string };
      return p.label === window.label && p.toolId === "qr-code";
    };
    const wait = openWindowWithInit(
      {
        opener: opened("tool-workbench-qr-code"),
        readyEvent: "tool-workbench-ready",
        initialEvent: "tool-workbench-initial",
        payload: '{"toolId":"qr-code"}',
        matches,
      },
      fake.services,
    );
    await new Promise((r) => setTimeout(r, 0));
    fake.fire("tool-workbench-ready", { label: "tool-workbench-diff-text", toolId: "diff-text" });
    expect(fake.sent).toEqual([]);
    fake.fire("tool-workbench-ready", { label: "tool-workbench-qr-code", toolId: "qr-code" });
    expect(await wait).toBe(true);
    expect(fake.sent.map((s) => s.target)).toEqual(["tool-workbench-qr-code"]);
  });

  test("an existing window gets the initial data without waiting, and a ready event of another label never counts", async () => {
    const fake = fakeServices();
    expect(
      await openWindowWithInit(
        { opener: opened("breakpoints", true), readyEvent: "breakpoints-ready", initialEvent: "breakpoints-initial" },
        fake.services,
      ),
    ).toBe(true);
    expect(fake.sent).toEqual([{ target: "breakpoints", event: "breakpoints-initial" }]);

    const other = fakeServices();
    const wait = openWindowWithInit(
      {
        opener: opened("detached-request"),
        readyEvent: "detached-request-ready",
        initialEvent: "detached-request-initial",
      },
      other.services,
    );
    await new Promise((r) => setTimeout(r, 0));
    other.fire("detached-request-ready", { label: "someone-else" });
    other.expire();
    expect(await wait).toBe(false);
  });
});

test.each([
  ['{"sessionId":"s1"}', { sessionId: "s1" }],
  [{ sessionId: "s2" }, { sessionId: "s2" }],
  ["not json", null],
  [undefined, null],
])("the initial payload %j reads as %j", (payload, expected) => {
  expect(readInitialPayload(payload)).toEqual(expected);
});
