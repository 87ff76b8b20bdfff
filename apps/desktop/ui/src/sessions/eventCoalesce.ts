// Live events that a later completion of the same session makes redundant.
// A session sends its stages (connected, request, server, response) and then
// `SessionCompleted` with the whole record; when both are in one list of
// events, a stage whose every field the completion sets again, from its own
// values rather than from the row, changes nothing the row ends up with, and
// merging it is wasted work. At full traffic that is four events of six.
//
// Only stages that follow their session's `SessionStarted` in the same list go
// (the start creates the row and so sets its place and time, which a later
// event must not take over), and a server address only when no other session
// starts in between (a start copies its connection, whose server address the
// stage sets). Pure and without DOM: the events' worker uses it as well as the
// page.
import { MAX_SESSIONS_IN_MEMORY } from "./types";

type Data = Record<string, unknown>;

function filled(value: unknown): boolean {
  return typeof value === "string" && value.trim() !== "";
}

function positive(value: unknown): boolean {
  return typeof value === "number" && value > 0;
}

function isObject(value: unknown): value is Data {
  return typeof value === "object" && value !== null;
}

// Whether the completion `done` sets again everything the stage `type` sets.
// `folded`: the completion's request is the stage's own, with its changes.
function covers(type: string, done: Data, folded: boolean): boolean {
  switch (type) {
    case "TcpConnected":
      return isObject(done.timing);
    case "RequestReceived":
      return isObject(done.request) && (folded || (filled(done.method) && filled(done.url)));
    case "ResponseReceived":
      return isObject(done.response) && (positive(done.status_code) || positive(done.response.status_code));
    case "ServerConnected":
      return filled(done.server_addr);
    default:
      return false;
  }
}

interface Pending {
  started: number;
  stages: number[];
}

// A completion in the lean form carries no request or response where its
// stages did, only their changes: the last such stage in the list is folded
// into it, which makes the completion whole and the stage redundant. True
// when the completion changed.
function foldStages(done: Data, stages: readonly Data[]): { changed: boolean; request: boolean } {
  let changed = false;
  let request = false;
  for (const [type, key] of [
    ["RequestReceived", "request"],
    ["ResponseReceived", "response"],
  ] as const) {
    // The full form names the record, null or not.
    if (key in done) continue;
    const stage = stages.findLast((data) => data.type === type);
    const said = isObject(stage?.data) ? stage.data[key] : undefined;
    if (!isObject(said)) continue;
    const changes = done[`${key}_changes`];
    done[key] = { ...said, ...(isObject(changes) ? changes : {}) };
    delete done[`${key}_changes`];
    changed = true;
    if (key === "request") request = true;
  }
  return { changed, request };
}

// The items whose event is not made redundant by a later one, in their order.
// `read` gives an item's event ({type, data}, or anything else for an item to
// keep as it is); `folded` is told of each item whose completion took in its
// stages' records (see foldStages).
export function dropSupersededStages<T>(
  items: readonly T[],
  read: (item: T) => unknown,
  folded: (item: T) => void = () => {},
): T[] {
  const pending = new Map<string, Pending>();
  // starts[i]: how many sessions started before item i.
  const starts = new Array<number>(items.length + 1);
  let started = 0;
  let drop: Uint8Array | null = null;
  for (let i = 0; i < items.length; i++) {
    starts[i] = started;
    const message = read(items[i]);
    if (!isObject(message) || typeof message.type !== "string" || !isObject(message.data)) continue;
    const { type, data } = message;
    const id = data.session_id;
    if (typeof id !== "string" || id === "") continue;
    if (type === "SessionStarted") {
      started += 1;
      if (!pending.has(id)) pending.set(id, { started: i, stages: [] });
      continue;
    }
    const session = pending.get(id);
    if (!session) continue;
    if (type !== "SessionCompleted") {
      if (
        type === "TcpConnected" ||
        type === "RequestReceived" ||
        type === "ResponseReceived" ||
        type === "ServerConnected"
      )
        session.stages.push(i);
      continue;
    }
    pending.delete(id);
    // So many sessions started since this one that it may have left the
    // list in between: every event counts again.
    if (started - starts[session.started] > MAX_SESSIONS_IN_MEMORY) continue;
    const fold = foldStages(
      data,
      session.stages.map((stage) => read(items[stage]) as Data),
    );
    if (fold.changed) folded(items[i]);
    for (const stage of session.stages) {
      const stageType = (read(items[stage]) as { type: string }).type;
      if (!covers(stageType, data, fold.request)) continue;
      if (stageType === "ServerConnected" && starts[i] !== starts[stage + 1]) continue;
      drop ??= new Uint8Array(items.length);
      drop[stage] = 1;
    }
  }
  if (drop === null) return items.slice();
  const out: T[] = [];
  for (let i = 0; i < items.length; i++) if (drop[i] === 0) out.push(items[i]);
  return out;
}
