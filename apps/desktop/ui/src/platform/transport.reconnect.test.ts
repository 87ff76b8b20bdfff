// The transport against a stand-in socket: a read lost with the connection.
import { afterEach, beforeEach, expect, test, vi } from "vitest";

class FakeSocket {
  static OPEN = 1;
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  binaryType = "";
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: { code: number; reason: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({ code: 1006, reason: "" });
  }
  // The calls sent on this socket (the hello excluded).
  calls(): { id: number; cmd: string }[] {
    return this.sent
      .map((text) => JSON.parse(text) as { id?: number; cmd?: string })
      .filter((m): m is { id: number; cmd: string } => typeof m.cmd === "string");
  }
  answer(id: number, ok: unknown) {
    this.onmessage?.({ data: JSON.stringify({ id, ok }) });
  }
}

let transport: typeof import("./transport");

beforeEach(async () => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  window.location.hash = "#token=t&label=main";
  vi.resetModules();
  transport = await import("./transport");
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  window.location.hash = "";
  window.sessionStorage.clear();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

// A read started, and sent on the first socket once that is open.
async function readSent() {
  const read = vi.fn(() => transport.invoke<number>("get_flag"));
  const result = transport.readAgainIfLost(read);
  const socket = FakeSocket.all[0];
  socket.open();
  await settle();
  return { read, result, socket };
}

test("a read lost with the connection is made again on the next one", async () => {
  const { read, result, socket: first } = await readSent();
  expect(first.calls().map((c) => c.cmd)).toEqual(["get_flag"]);
  first.drop();
  await settle();
  expect(read).toHaveBeenCalledTimes(2);
  // The second call waits for the next socket.
  await vi.advanceTimersByTimeAsync(250);
  const second = FakeSocket.all[1];
  second.open();
  await settle();
  const [call] = second.calls();
  expect(call.cmd).toBe("get_flag");
  second.answer(call.id, 7);
  await expect(result).resolves.toBe(7);
});

test("a read the backend answered with an error is not made again", async () => {
  const { read, result, socket } = await readSent();
  socket.onmessage?.({ data: JSON.stringify({ id: socket.calls()[0].id, err: "no store" }) });
  await expect(result).rejects.toBe("no store");
  expect(read).toHaveBeenCalledTimes(1);
});

test("a page without its token is not tried again", async () => {
  window.location.hash = "";
  window.sessionStorage.clear();
  vi.resetModules();
  transport = await import("./transport");
  const read = vi.fn(() => transport.invoke<number>("get_flag"));
  await expect(transport.readAgainIfLost(read)).rejects.toBeInstanceOf(transport.TransportError);
  expect(read).toHaveBeenCalledTimes(1);
});
