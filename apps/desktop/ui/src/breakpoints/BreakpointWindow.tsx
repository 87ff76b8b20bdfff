// The breakpoints window: the queue of held requests and responses on the
// left, the selected one to edit and answer on the right.
import "./breakpoints.css";

import { Text } from "@radix-ui/themes";
import { memo, useDeferredValue, useEffect, useRef } from "react";
import { toast } from "sonner";

import type { BreakpointHitEvent } from "../platform/bindings";
import { direct, runDirect } from "../platform/commands";
import { emitTo, listen } from "../platform/events";
import { currentWindow, isMac } from "../platform/shell";
import { startWindowDrag, WindowControls } from "../ui/WindowControls";
import { hitForSession, useBreakpointStore } from "../models/breakpointStore";
import { answeredHere, forgetAnswer } from "./decide";
import { HitDetail } from "./HitDetail";
import { hitTitle, initialSessionId, stageOf, stageTitle } from "./model";
import { hitCountdown } from "../models/breakpointCountdown";
import { useNow } from "../ui/useNow";

export const TIMED_OUT_TEXT = "断点已超时，已按原样放行，修改未发送";
export const RESOLVED_ELSEWHERE_TEXT = "该断点已在其他窗口处理";

// A card renders again only when its hit, its selection, its whole seconds
// or its whole percent left change, not on every tick of the clock.
const HitCard = memo(function HitCard({
  hit,
  selected,
  seconds,
  percent,
}: {
  hit: BreakpointHitEvent;
  selected: boolean;
  seconds: number;
  percent: number;
}) {
  const stage = stageOf(hit);
  return (
    <button
      type="button"
      className={`bp-card${selected ? " selected" : ""}`}
      aria-pressed={selected}
      data-hit-id={hit.hit_id}
      onClick={() => useBreakpointStore.getState().selectHit(hit.hit_id)}
    >
      <span className="bp-card-line">
        <Text size="2" weight="bold">
          {stageTitle(stage)}
        </Text>
        {stage === "request" && hit.redirect_context && (
          <Text size="1" color="amber">
            重定向链路
          </Text>
        )}
        <span className="bp-card-seconds">{seconds}s</span>
      </span>
      <span className="bp-card-url" title={hitTitle(hit)}>
        {hitTitle(hit)}
      </span>
      <span className="bp-card-line bp-card-meta">
        <span>
          {stage === "request" ? `Method ${hit.request?.method || "-"}` : `Status ${hit.response?.status_code || "-"}`}
        </span>
        <span>timeout {hit.timeout_sec}s</span>
      </span>
      <span className="bp-progress" aria-hidden="true">
        <span style={{ transform: `scaleX(${percent / 100})` }} />
      </span>
    </button>
  );
});

// "breakpoints-initial" names a session whose hit is to be shown; when that
// hit is not here yet, it is selected as soon as it arrives.
function useInitialSelection(): void {
  const wanted = useRef<string | null>(null);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let cancelled = false;
    const pick = (sessionId: string) => {
      const state = useBreakpointStore.getState();
      const hit = hitForSession(state.pending, sessionId);
      if (hit) {
        wanted.current = null;
        state.selectHit(hit.hit_id);
      } else wanted.current = sessionId;
    };
    listen<unknown>("breakpoints-initial", ({ payload }) => {
      const sessionId = initialSessionId(payload);
      if (sessionId) pick(sessionId);
    }).then(
      (unlisten) => {
        if (cancelled) unlisten();
        else stop = unlisten;
        emitTo("main", "breakpoints-ready", { label: "breakpoints" }).catch((error: unknown) =>
          console.error("breakpoints-ready:", error),
        );
      },
      (error: unknown) => console.error("Failed to listen to breakpoints-initial:", error),
    );
    const unsubscribe = useBreakpointStore.subscribe((state, previous) => {
      if (wanted.current && state.pending !== previous.pending) pick(wanted.current);
    });
    return () => {
      cancelled = true;
      stop?.();
      unsubscribe();
    };
  }, []);
}

// Hits held before this window existed.
function usePendingAtOpening(): void {
  useEffect(() => {
    void runDirect(direct.getPendingBreakpointHits(), { fallback: "读取待处理断点失败:", report: "console" }).then(
      (hits) => hits?.forEach((hit) => useBreakpointStore.getState().upsertHit(hit)),
    );
  }, []);
}

// The hit on screen leaving the queue without this window's decision: its
// time ran out, or another window answered it. The user's edits are gone.
function useDepartureNotice(): void {
  useEffect(
    () =>
      useBreakpointStore.subscribe((state, previous) => {
        const gone = state.lastRemoved;
        if (!gone || gone === previous.lastRemoved) return;
        const shown = previous.selectedHitId ?? previous.pending[0]?.hit_id ?? null;
        const mine = answeredHere(gone.hit.hit_id);
        forgetAnswer(gone.hit.hit_id);
        if (gone.hit.hit_id !== shown || mine) return;
        if (gone.timeout) toast.warning(TIMED_OUT_TEXT);
        else toast.info(RESOLVED_ELSEWHERE_TEXT);
      }),
    [],
  );
}

export function BreakpointWindow() {
  const pending = useBreakpointStore((state) => state.pending);
  const selectedHitId = useBreakpointStore((state) => state.selectedHitId);
  const skipped = useBreakpointStore((state) => state.skipped);
  const now = useNow(250, pending.length > 0);
  useInitialSelection();
  usePendingAtOpening();
  useDepartureNotice();

  useEffect(() => {
    currentWindow()
      .setTitle("Breakpoints")
      .catch((error: unknown) => console.error("Failed to set the window title:", error));
  }, []);

  const selected = pending.find((hit) => hit.hit_id === selectedHitId) ?? pending[0] ?? null;
  // The list shows a new hit at once; the editor of a newly shown hit, the
  // heavier part, follows in a pass of its own.
  const deferred = useDeferredValue(selected);
  const lagging = deferred !== selected;
  // While the deferred pass is pending: the hit shown before, if still held, else a blank pane.
  const shown = lagging ? (deferred && pending.includes(deferred) ? deferred : null) : selected;

  return (
    <div className="bp-window">
      <header className={`bp-strip${isMac() ? " mac" : ""}`} data-drag-region onMouseDown={startWindowDrag}>
        <Text size="2" weight="bold">
          Breakpoints
        </Text>
        <div className="bp-strip-spacer" />
        <WindowControls />
      </header>
      <div className="bp-main">
        <aside className="bp-list">
          <div className="bp-cards" role="list">
            {pending.map((hit) => {
              const { seconds, progress } = hitCountdown(hit, now);
              return (
                <HitCard
                  key={hit.hit_id}
                  hit={hit}
                  selected={hit === selected}
                  seconds={seconds}
                  percent={Math.round(progress * 100)}
                />
              );
            })}
          </div>
          <footer className="bp-list-foot">
            <Text as="div" size="1">
              待处理断点, 共 {pending.length} 条
            </Text>
            {skipped > 0 && (
              <Text as="div" size="1" color="amber" role="status" data-testid="bp-skipped">
                已达上限，放行 {skipped} 条
              </Text>
            )}
            <Text as="div" size="1" color="gray">
              按优先级与命中时间排序
            </Text>
          </footer>
        </aside>
        <main className="bp-content">
          {shown ? (
            <HitDetail key={shown.hit_id} hit={shown} expired={hitCountdown(shown, now).seconds <= 0} />
          ) : selected ? (
            <div className="bp-empty" />
          ) : (
            <div className="bp-empty">
              <Text size="3" color="gray">
                暂无断点
              </Text>
            </div>
          )}
        </main>
      </div>
    </div>
  );
}
