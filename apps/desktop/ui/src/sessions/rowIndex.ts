// The session and connection lists with an index by id, so that merging an
// event costs the same with 10 rows or 2000: no scan of the list per event.
//
// Rows are immutable: a merge makes a new object for that row and a new array
// once per batch; every untouched row keeps its identity, so memoised table
// rows do not render again.
//
// Session rows are numbered in the order they were inserted (`ord`): the
// newest row at the top has the highest number, and as long as the list is
// only grown at the top and cut at the end, a row's position is
// `topOrd - ord`. Anything else (a deletion, a reload) renumbers the list.
import { normalizeDomain } from "./domain";
import { pruneRowBodies } from "./rowMapping";
import { pruneConnections } from "./stats";
import { MAX_CONNECTIONS_IN_MEMORY, MAX_SESSIONS_IN_MEMORY } from "./types";
import type { ConnectionRow, SessionRow } from "../models/session";

export type SessionPatch = Partial<SessionRow> & { id: string };
export type ConnectionPatch = Partial<ConnectionRow> & { id: string };

// A named field replaces, even with an empty or absent value; `time` stays
// once set; the domain is normalised.
//
// Copied key by key: V8's object spread of a row over which a patch adds many
// new keys falls off its fast path (hundreds of microseconds a merge).
export function mergeRow(existing: SessionRow | undefined, patch: SessionPatch): SessionRow {
  const next: Record<string, unknown> = {};
  if (existing) for (const key in existing) next[key] = (existing as unknown as Record<string, unknown>)[key];
  return mergeInto(next as unknown as SessionRow, existing !== undefined, patch);
}

// The same merge into a row no one else has seen yet (made earlier in the
// same batch), without another copy.
function mergeInto(target: SessionRow, existed: boolean, patch: SessionPatch): SessionRow {
  const time = target.time;
  const out = target as unknown as Record<string, unknown>;
  for (const key in patch) out[key] = (patch as unknown as Record<string, unknown>)[key];
  if ("domain" in patch) out.domain = normalizeDomain(patch.domain);
  if (!existed) out.unread = true;
  else if (time !== undefined && time !== null) out.time = time;
  return target;
}

export class SessionIndex {
  private ords = new Map<string, number>();
  private topOrd = 0;
  private rows: readonly SessionRow[] = [];
  // Completed rows (their later stage events are stale).
  readonly settled = new Set<string>();
  // Changes whenever the list was renumbered rather than grown at the top.
  generation = 0;

  constructor(private readonly limit = MAX_SESSIONS_IN_MEMORY) {}

  // Takes the list as the store holds it; a list set from elsewhere
  // (setState in a test, a reload) is indexed afresh.
  sync(rows: readonly SessionRow[]): void {
    if (rows !== this.rows) this.rebuild(rows);
  }

  rebuild(rows: readonly SessionRow[]): void {
    this.generation += 1;
    this.ords = new Map();
    this.rows = rows;
    this.topOrd += rows.length + 1;
    for (let i = 0; i < rows.length; i++) this.ords.set(rows[i].id, this.topOrd - i);
    for (const id of this.settled) if (!this.ords.has(id)) this.settled.delete(id);
  }

  has(id: string): boolean {
    return this.ords.has(id);
  }

  position(id: string): number {
    const ord = this.ords.get(id);
    return ord === undefined ? -1 : this.topOrd - ord;
  }

  get(id: string): SessionRow | undefined {
    const pos = this.position(id);
    return pos < 0 ? undefined : this.rows[pos];
  }

  // The ord of the top row: rows inserted later have higher ones.
  mark(): { ord: number; generation: number } {
    return { ord: this.topOrd, generation: this.generation };
  }

  // The rows inserted at the top since `mark`, when the list was not
  // renumbered in between; null otherwise.
  insertedSince(mark: { ord: number; generation: number }): SessionRow[] | null {
    if (mark.generation !== this.generation) return null;
    const count = Math.min(this.topOrd - mark.ord, this.rows.length);
    return this.rows.slice(0, Math.max(0, count));
  }

  begin(rows: readonly SessionRow[], selectedId: string | null): SessionBatch {
    this.sync(rows);
    return new SessionBatch(this, this.rows, selectedId);
  }

  // Used by SessionBatch.
  ordOf(id: string): number | undefined {
    return this.ords.get(id);
  }
  setOrd(id: string, ord: number): void {
    this.ords.set(id, ord);
  }
  forget(id: string): void {
    this.ords.delete(id);
    this.settled.delete(id);
  }
  get top(): number {
    return this.topOrd;
  }
  get max(): number {
    return this.limit;
  }
  commit(rows: readonly SessionRow[], inserted: number): void {
    this.topOrd += inserted;
    this.rows = rows;
  }
}

// One set of merges applied together: reads see the merges made before them
// in the same batch; `commit` gives the new list (the old one when nothing
// changed).
export class SessionBatch {
  private copy: SessionRow[] | null = null;
  // Rows made by this batch: not seen outside it yet, so merged in place.
  private readonly owned = new Set<SessionRow>();
  private readonly fresh: SessionRow[] = [];
  private freshStart = 0;
  private baseLen: number;
  private changed = false;

  constructor(
    private readonly index: SessionIndex,
    private readonly base: readonly SessionRow[],
    private readonly selectedId: string | null,
  ) {
    this.baseLen = base.length;
  }

  get(id: string): SessionRow | undefined {
    const ord = this.index.ordOf(id);
    if (ord === undefined) return undefined;
    const top = this.index.top;
    if (ord > top) return this.fresh[ord - top - 1];
    const pos = top - ord;
    return pos < this.baseLen ? (this.copy ?? this.base)[pos] : undefined;
  }

  private put(id: string, row: SessionRow): void {
    const ord = this.index.ordOf(id) as number;
    const top = this.index.top;
    if (ord > top) {
      this.fresh[ord - top - 1] = row;
      return;
    }
    this.copy ??= this.base.slice();
    this.copy[top - ord] = row;
  }

  merge(patch: SessionPatch): SessionRow {
    const existing = this.get(patch.id);
    const merged = existing && this.owned.has(existing) ? mergeInto(existing, true, patch) : mergeRow(existing, patch);
    const row = pruneRowBodies(merged, patch.id === this.selectedId);
    this.owned.add(row);
    this.changed = true;
    if (existing) {
      this.put(patch.id, row);
      return row;
    }
    this.fresh.push(row);
    this.index.setOrd(row.id, this.index.top + this.fresh.length);
    // The oldest rows fall off the end.
    while (this.baseLen + this.fresh.length - this.freshStart > this.index.max) {
      if (this.baseLen > 0) {
        this.baseLen -= 1;
        this.index.forget((this.copy ?? this.base)[this.baseLen].id);
      } else {
        this.index.forget(this.fresh[this.freshStart].id);
        this.freshStart += 1;
      }
    }
    return row;
  }

  // Rows this batch added (some may have fallen off the end again).
  get inserted(): number {
    return this.fresh.length;
  }

  commit(): SessionRow[] | null {
    if (!this.changed) return null;
    const kept = this.copy ?? this.base;
    const out: SessionRow[] = new Array(this.fresh.length - this.freshStart + this.baseLen);
    let k = 0;
    for (let i = this.fresh.length - 1; i >= this.freshStart; i--) out[k++] = this.fresh[i];
    for (let i = 0; i < this.baseLen; i++) out[k++] = kept[i];
    this.index.commit(out, this.fresh.length);
    return out;
  }
}

// Connections by id. The list is short (500) and changes once per client
// connection, not per event, so a batch copies it at most once.
export class ConnectionIndex {
  private positions = new Map<string, number>();
  private rows: readonly ConnectionRow[] = [];

  constructor(private readonly limit = MAX_CONNECTIONS_IN_MEMORY) {}

  sync(rows: readonly ConnectionRow[]): void {
    if (rows === this.rows) return;
    this.rows = rows;
    this.positions = new Map();
    for (let i = 0; i < rows.length; i++) this.positions.set(rows[i].id, i);
  }

  get(id: string): ConnectionRow | undefined {
    const pos = this.positions.get(id);
    return pos === undefined ? undefined : this.rows[pos];
  }

  map(): ReadonlyMap<string, ConnectionRow> {
    const out = new Map<string, ConnectionRow>();
    for (const row of this.rows) out.set(row.id, row);
    return out;
  }

  begin(rows: readonly ConnectionRow[]): ConnectionBatch {
    this.sync(rows);
    return new ConnectionBatch(this, rows, this.positions, this.limit);
  }
}

export class ConnectionBatch {
  private copy: ConnectionRow[] | null = null;
  private readonly added = new Map<string, number>();

  constructor(
    private readonly index: ConnectionIndex,
    private readonly base: readonly ConnectionRow[],
    private readonly positions: ReadonlyMap<string, number>,
    private readonly limit: number,
  ) {}

  private pos(id: string): number | undefined {
    return this.positions.get(id) ?? this.added.get(id);
  }

  get(id: string): ConnectionRow | undefined {
    const pos = this.pos(id);
    return pos === undefined ? undefined : (this.copy ?? this.base)[pos];
  }

  // A known id is merged field by field; a new one is appended.
  merge(patch: ConnectionPatch): void {
    this.copy ??= this.base.slice();
    const pos = this.pos(patch.id);
    if (pos !== undefined) {
      this.copy[pos] = { ...this.copy[pos], ...patch };
      return;
    }
    this.added.set(patch.id, this.copy.length);
    this.copy.push({
      clientIp: "",
      proxy_protocol: "",
      state: "Active",
      createdAt: 0,
      closedAt: null,
      closeReason: null,
      ...patch,
    });
  }

  // Only a connection that is already held.
  update(patch: ConnectionPatch): void {
    if (this.pos(patch.id) !== undefined) this.merge(patch);
  }

  commit(): ConnectionRow[] | null {
    if (!this.copy) return null;
    const out = this.copy.length > this.limit ? pruneConnections(this.copy, this.limit) : this.copy;
    this.index.sync(out);
    return out;
  }
}
