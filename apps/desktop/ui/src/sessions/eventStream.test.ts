import { describe, expect, test, vi } from "vitest";

import { EventBatch, pushBody, subscribeAnswer, subscribeCall } from "./eventStream";

describe("pushBody", () => {
  test.each([
    [
      "the server's form",
      '{"channel":1,"message":{"type":"SessionStarted","data":{"id":"a"}}}',
      '{"type":"SessionStarted","data":{"id":"a"}}',
    ],
    ["spaced out", '{ "channel": 1, "message": {"type":"X"} }', '{"type":"X"}'],
    ["keys the other way round", '{"message":[1,2],"channel":1}', "[1,2]"],
    ["another channel", '{"channel":10,"message":{"type":"X"}}', null],
    ["a call's answer", '{"id":1,"ok":null}', null],
    ["not JSON", '{"channel":1,"message":', null],
  ])("%s", (_name, text, body) => {
    expect(pushBody(text)).toBe(body);
  });
});

test("a batch gives its events as one JSON array, in order, once", () => {
  const batch = new EventBatch();
  expect(batch.take()).toBeNull();
  batch.add('{"type":"A"}');
  batch.add("2");
  expect(batch.size).toBe(2);
  expect(JSON.parse(batch.take() ?? "")).toEqual([{ type: "A" }, 2]);
  expect(batch.take()).toBeNull();
});

test("a push of several events gives each of them, in order, beside pushes of one", () => {
  const batch = new EventBatch();
  batch.add('{"type":"A"}');
  batch.add('[{"type":"B","data":{"n":1}},{"type":"C"}]');
  batch.add('{"type":"D"}');
  expect(batch.size).toBe(4);
  expect(batch.take()).toBe('[{"type":"A"},{"type":"B","data":{"n":1}},{"type":"C"},{"type":"D"}]');
});

test("a batch leaves out the stages its completions set again, and what it cannot read", () => {
  const batch = new EventBatch();
  const texts = [
    '{"type":"SessionStarted","data":{"session_id":"s","connection_id":"c","method":"GET","url":"http://a.test/"}}',
    '{"type":"TcpConnected","data":{"session_id":"s","dns_ms":1,"connect_duration_ms":2}}',
    "{not json",
    '{"type":"SessionCompleted","data":{"session_id":"s","timing":{"total_ms":3},"status_code":200}}',
  ];
  const logged = vi.spyOn(console, "error").mockImplementation(() => {});
  for (const text of texts) batch.add(text);
  expect(logged).toHaveBeenCalledWith("Failed to read session events:", expect.anything());
  logged.mockRestore();
  expect(batch.take()).toBe(`[${texts[0]},${texts[3]}]`);
});

describe("the subscription call and its answer", () => {
  test("the call names the stream's channel and asks for the lean form", () => {
    expect(JSON.parse(subscribeCall(7))).toEqual({
      id: 7,
      cmd: "subscribe_session_events",
      args: { onEvent: "__CHANNEL__:1", form: "lean" },
    });
  });
  test.each([
    ['{"id":7,"ok":null}', { ok: true }],
    ['{"id":7,"err":"no"}', { ok: false, error: "no" }],
    ['{"id":8,"ok":null}', null],
    ['{"channel":1,"message":{"id":7}}', null],
    ["garbage", null],
  ])("%s", (text, answer) => {
    expect(subscribeAnswer(text, 7)).toEqual(answer);
  });
});
