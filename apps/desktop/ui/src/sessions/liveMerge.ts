// The merges into the session store's held lists: the live events in batches,
// and single rows and connections. Each batch is one update of the store,
// through the indexes of its lists, so a burst of events costs one render.
import type { StoreApi } from "zustand";

import { dropSupersededStages } from "./eventCoalesce";
import { mapSessionEvent } from "./eventMapping";
import type { EventEffect } from "./eventMapping";
import { refreshTimer } from "./refreshTimer";
import type { RefreshTimer } from "./refreshTimer";
import { ConnectionIndex, SessionIndex } from "./rowIndex";
import { computeLoadedSessionStats } from "./stats";
import { MAX_SIDEBAR_ENTRY_FLASH_EVENTS, STATS_DEBOUNCE_MS } from "./types";
import type { SessionStoreState, SidebarFlashEntry, SidebarFlashKind } from "./types";

type Store = StoreApi<SessionStoreState>;

// The indexes of the held lists (see rowIndex.ts). They follow the store's
// arrays: a list set from elsewhere is indexed afresh on its next use.
export const sessionIndex = new SessionIndex();
export const connectionIndex = new ConnectionIndex();

const FLASH_KINDS: ReadonlySet<string> = new Set(["domain", "process", "device"]);

export function flashEntries(
  state: SessionStoreState,
  items: ReadonlyArray<[string, string]>,
): Partial<SessionStoreState> | null {
  let seq = state.sidebarEntryFlashSeq;
  const at = Date.now();
  const added: SidebarFlashEntry[] = [];
  for (const [kind, raw] of items) {
    if (!FLASH_KINDS.has(kind)) continue;
    const value = String(raw ?? "").trim();
    if (value === "") continue;
    seq += 1;
    added.push({ seq, kind: kind as SidebarFlashKind, value, at });
  }
  if (added.length === 0) return null;
  const queue = state.sidebarEntryFlashQueue.concat(added);
  return {
    sidebarEntryFlashSeq: seq,
    sidebarEntryFlashQueue:
      queue.length > MAX_SIDEBAR_ENTRY_FLASH_EVENTS ? queue.slice(-MAX_SIDEBAR_ENTRY_FLASH_EVENTS) : queue,
  };
}

// One per store: recounted every 300 ms while rows keep changing.
const localStats = new WeakMap<Store, RefreshTimer>();

function scheduleLocalStats(store: Store): void {
  let timer = localStats.get(store);
  if (!timer) {
    timer = refreshTimer(() => store.setState(computeLoadedSessionStats(store.getState().sessions)), STATS_DEBOUNCE_MS);
    localStats.set(store, timer);
  }
  timer.schedule();
}

export interface BatchContext {
  sessions: ReturnType<SessionIndex["begin"]>;
  connections: ReturnType<ConnectionIndex["begin"]>;
  flashes: Array<[string, string]>;
  refreshStats: boolean;
}

// Runs a set of merges against the current lists and stores the result in one
// update: one render however many merges.
export function runBatch(store: Store, work: (ctx: BatchContext) => void): void {
  const state = store.getState();
  const ctx: BatchContext = {
    sessions: sessionIndex.begin(state.sessions, state.selectedSessionId),
    connections: connectionIndex.begin(state.connections),
    flashes: [],
    refreshStats: false,
  };
  try {
    work(ctx);
  } finally {
    const sessions = ctx.sessions.commit();
    const connections = ctx.connections.commit();
    const patch: Partial<SessionStoreState> = {};
    if (sessions) patch.sessions = sessions;
    // A row new to the store is a session the backend has recorded too: the
    // total the footer compares against counts it.
    if (sessions && ctx.sessions.inserted > 0) patch.totalSessions = state.totalSessions + ctx.sessions.inserted;
    if (connections) patch.connections = connections;
    const flashes = ctx.flashes.length > 0 ? flashEntries(state, ctx.flashes) : null;
    if (flashes) Object.assign(patch, flashes);
    if (sessions || connections || flashes) store.setState(patch);
    if (sessions) scheduleLocalStats(store);
    if (ctx.refreshStats) store.getState().scheduleStatsRefresh();
  }
}

function applyEffect(ctx: BatchContext, effect: EventEffect): void {
  if (effect.connection) ctx.connections.merge(effect.connection);
  if (effect.session) {
    ctx.sessions.merge(effect.session);
    if (effect.settles) sessionIndex.settled.add(effect.session.id);
  }
  if (effect.connectionUpdate) ctx.connections.update(effect.connectionUpdate);
  for (const patch of effect.related ?? []) {
    if (!ctx.sessions.get(patch.id)) continue;
    ctx.sessions.merge(patch);
    if (effect.settlesRelated) sessionIndex.settled.add(patch.id);
  }
  if (effect.flashes) ctx.flashes.push(...effect.flashes);
  if (effect.refreshStats) ctx.refreshStats = true;
}

// Merges the live events (the channel's messages, in arrival order) in one
// update. Each reads the rows as the events before it left them. Stages that
// a completion later in the same update sets again are left out, unless the
// events come `coalesced` already (the events' worker leaves them out of its
// batches).
export function mergeSessionEvents(store: Store, received: readonly unknown[], coalesced: boolean): void {
  if (received.length === 0) return;
  const messages = coalesced ? received : dropSupersededStages(received, (message) => message);
  runBatch(store, (ctx) => {
    const lookup = { row: (id: string) => ctx.sessions.get(id), connection: (id: string) => ctx.connections.get(id) };
    const settled = (id: string) => sessionIndex.settled.has(id);
    for (const message of messages) {
      try {
        const effect = mapSessionEvent(message, lookup, settled);
        if (effect) applyEffect(ctx, effect);
      } catch (error) {
        console.error("Failed to apply session event:", error);
      }
    }
  });
}
