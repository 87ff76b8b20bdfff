// The transport against a stand-in socket: a read lost with the connection.
import { afterEach, beforeEach, expect, test, vi } from "vitest";

import { ACCEPTANCE_CHECK } from "./wire";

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
  // The calls sent on this socket (the hello and the acceptance check excluded).
  calls(): { id: number; cmd: string }[] {
    return this.allCalls().filter((m) => m.cmd !== ACCEPTANCE_CHECK);
  }
  allCalls(): { id: number; cmd: string }[] {
    return this.sent
      .map((text) => JSON.parse(text) as { id?: number; cmd?: string })
      .filter((m): m is { id: number; cmd: string } => typeof m.cmd === "string");
  }
  // The server took the token: it answers the acceptance check.
  accept() {
    const check = this.allCalls().find((m) => m.cmd === ACCEPTANCE_CHECK);
    if (check) this.answer(check.id, "0.0.0");
  }
  refuse() {
    this.readyState = 3;
    this.onclose?.({ code: 1008, reason: "Unauthorized: missing or wrong token" });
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

test("a socket counts as connected only once the server answers, and a refused one never does", async () => {
  const seen: string[] = [];
  transport.onConnectionState((state) =>
    seen.push(state.kind === "connected" ? `connected:${state.reconnected}` : state.kind),
  );
  transport.connect();
  const first = FakeSocket.all[0];
  first.open();
  await settle();
  expect(seen).toEqual(["idle", "connecting"]);
  first.accept();
  await settle();
  expect(seen.at(-1)).toBe("connected:false");

  // The program comes back with another token: the socket opens, then is refused.
  first.drop();
  await vi.advanceTimersByTimeAsync(250);
  const second = FakeSocket.all[1];
  second.open();
  await settle();
  second.refuse();
  await settle();
  expect(seen.slice(3)).toEqual(["reconnecting", "unauthorized"]);
});
