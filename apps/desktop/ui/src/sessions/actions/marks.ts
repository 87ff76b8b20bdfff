// The marks a user puts on a session (pin, saved, note, highlight colour),
// stored with update_session and then shown at once by the store's row.
import type { SessionUpdate } from "../../platform/bindings";
import { commands, runOk } from "../../platform/commands";
import { dropKept, patchKept } from "../keptRows";
import { sessionIndex } from "../liveMerge";
import { useSessionStore } from "../sessionStore";
import { findRow } from "../../models/session";
import type { SessionRow } from "../../models/session";

export interface SessionMarks {
  pinned: boolean | null;
  saved: boolean | null;
  note: string | null;
  colors: string | null;
}

// The row's marks; the interface's own fields win over the backend's names
// a list row also keeps, since a change updates the former.
export function marksOf(row: SessionRow): SessionMarks {
  const pinned =
    typeof row.pinned === "boolean" ? row.pinned : typeof row.is_pinned === "boolean" ? row.is_pinned : null;
  const saved =
    typeof row.saved === "boolean" ? row.saved : typeof row.is_important === "boolean" ? row.is_important : null;
  const note = row.notes !== undefined ? row.notes : row.note;
  return { pinned, saved, note: note ?? null, colors: row.colors ?? null };
}

// Every change sends all four marks, the unchanged ones from the row. The
// backend leaves a null mark as it was, so a cleared note or colour is sent
// as the empty text.
export function sessionUpdateFor(row: SessionRow, change: Partial<SessionMarks>): SessionUpdate {
  const marks = { ...marksOf(row), ...change };
  return { is_pinned: marks.pinned, is_important: marks.saved, note: marks.note, colors: marks.colors };
}

// The side-list entries that light up after a change.
export function flashKeysFor(before: SessionMarks, change: Partial<SessionMarks>): string[] {
  const keys = new Set<string>();
  const text = (value: string | null | undefined) => (value ?? "").trim();
  if (change.note !== undefined && text(change.note) !== text(before.note)) keys.add("notes").add("save");
  if (change.colors !== undefined && text(change.colors) !== text(before.colors)) keys.add("colors").add("save");
  if (change.saved !== undefined && Boolean(change.saved) !== Boolean(before.saved)) keys.add("save");
  return [...keys];
}

// One change at a time per session: each reads the row as the one before it
// left it, so two quick changes never send stale marks over each other.
const queues = new Map<string, Promise<unknown>>();

function serialised<T>(id: string, task: () => Promise<T>): Promise<T> {
  const previous = queues.get(id) ?? Promise.resolve();
  const next = previous.then(task, task);
  const settled = next.catch(() => undefined);
  queues.set(id, settled);
  void settled.then(() => {
    if (queues.get(id) === settled) queues.delete(id);
  });
  return next;
}

export type MarksChange = Partial<SessionMarks> | ((marks: SessionMarks) => Partial<SessionMarks>);

// Stores the change (a function of the marks is read when its turn comes);
// on success the row in the store takes it and the side
// list flashes, on failure the row stays as it was and the backend's text
// (or `failure`) is shown. True when stored.
export function updateSessionMarks(id: string, changeOf: MarksChange, failure: string): Promise<boolean> {
  return serialised(id, async () => {
    const row = findRow(id) ?? { id };
    const before = marksOf(row);
    const change = typeof changeOf === "function" ? changeOf(before) : changeOf;
    const update = sessionUpdateFor(row, change);
    if (!(await runOk(commands.updateSession(id, update), failure))) return false;
    const store = useSessionStore.getState();
    const marks = {
      pinned: update.is_pinned ?? undefined,
      saved: update.is_important ?? undefined,
      is_pinned: update.is_pinned ?? undefined,
      is_important: update.is_important ?? undefined,
      colors: update.colors,
      note: update.note,
      notes: update.note,
    };
    // A row that left memory meanwhile is not brought back by its marks; one
    // a held view keeps shows them there.
    patchKept(id, marks);
    sessionIndex.sync(store.sessions);
    if (sessionIndex.has(id)) store.addSession({ id, ...marks });
    const keys = flashKeysFor(before, change);
    if (keys.length > 0) {
      try {
        store.flashSidebarFilters(keys);
      } catch (error) {
        console.error("Failed to flash the side list:", error);
      }
    }
    return true;
  });
}

// Deletes the session; the row leaves the store only when the backend
// deleted it.
export async function deleteSessionRecord(id: string): Promise<boolean> {
  const failure = "删除记录失败";
  if (!(await runOk(commands.deleteSession(id), failure))) return false;
  dropKept(id);
  useSessionStore.getState().deleteSession(id);
  console.info("删除记录成功");
  return true;
}
