import { describe, expect, test } from "vitest";

import { Channel, parseFragment, windowFragment } from "./transport";

describe("the page's fragment", () => {
  test.each([
    ["#token=abc&label=settings&route=settings", { token: "abc", label: "settings", native: false, route: "settings" }],
    ["#token=a%2Bb&label=main&native=1", { token: "a+b", label: "main", native: true, route: "" }],
    [
      "#route=%2Ftools%2Fqr-code&label=tool-workbench-qr-code&token=t",
      { token: "t", label: "tool-workbench-qr-code", native: false, route: "/tools/qr-code" },
    ],
    ["#settings", { token: null, label: null, native: false, route: "settings" }],
    ["#/request/42/detach", { token: null, label: null, native: false, route: "/request/42/detach" }],
    ["", { token: null, label: null, native: false, route: "" }],
    ["#token=%E0%A4&label=main", { token: "%E0%A4", label: "main", native: false, route: "" }],
  ])("%s", (hash, expected) => {
    expect(parseFragment(hash)).toEqual(expected);
  });

  test("a window's fragment reads back as its label and route, with the page's token", () => {
    const text = windowFragment(
      { token: "t&k=1", label: "main", native: true },
      "tool-workbench-diff-text",
      "tools/diff-text",
    );
    expect(parseFragment(`#${text}`)).toEqual({
      token: "t&k=1",
      label: "tool-workbench-diff-text",
      native: true,
      route: "tools/diff-text",
    });
  });
});

test("a channel crosses the command boundary as its reference, each with its own number", () => {
  const a = new Channel<number>();
  const b = new Channel<number>();
  expect(JSON.stringify({ onEvent: a })).toBe(`{"onEvent":"__CHANNEL__:${a.id}"}`);
  expect(b.id).not.toBe(a.id);
});
