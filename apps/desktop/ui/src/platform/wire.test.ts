import { describe, expect, test } from "vitest";

import { callText, helloText, readBinaryAnswer, readMessage, reconnectDelay } from "./wire";

describe("readMessage", () => {
  test.each([
    ['{"channel":3,"message":{"a":1}}', { kind: "push", channel: 3, message: { a: 1 } }],
    ['{"id":4,"ok":[1,2]}', { kind: "answer", id: 4, ok: true, value: [1, 2] }],
    // An answer without a value is null, as a command that returns nothing.
    ['{"id":5}', { kind: "answer", id: 5, ok: true, value: null }],
    ['{"id":6,"err":"端口被占用"}', { kind: "answer", id: 6, ok: false, error: "端口被占用" }],
    // An error that is not a text is handed on as its JSON.
    ['{"id":7,"err":{"code":2}}', { kind: "answer", id: 7, ok: false, error: '{"code":2}' }],
    ["null", null],
    ["[1,2]", null],
    ['{"id":"8","ok":1}', null],
    ["not json", null],
  ])("%s", (text, expected) => {
    expect(readMessage(text)).toEqual(expected);
  });
});

test("a binary answer is its id (little endian) and the bytes after it", () => {
  const frame = new Uint8Array([9, 1, 0, 0, 65, 66]).buffer;
  const answer = readBinaryAnswer(frame);
  expect(answer?.id).toBe(265);
  expect([...(answer?.bytes ?? [])]).toEqual([65, 66]);
  expect(readBinaryAnswer(new Uint8Array([1, 0, 0]).buffer)).toBeNull();
});

test("the hello, a call and the reconnection's waits", () => {
  expect(JSON.parse(helloText("t", "main"))).toEqual({ token: "t", window: "main" });
  expect(JSON.parse(helloText("t", "main", true))).toEqual({ token: "t", window: "main", binary: true });
  expect(JSON.parse(callText(2, "get_config", {}))).toEqual({ id: 2, cmd: "get_config", args: {} });
  expect([1, 2, 3, 4, 5, 6, 9].map(reconnectDelay)).toEqual([250, 500, 1000, 2000, 3000, 3000, 3000]);
});
