// The selected session's request and response, read from the session store.
// The panels are their own chunk, loaded when a row is first selected.
import { Suspense, useEffect } from "react";

import { useLayoutStore } from "../../models/layoutStore";
import { preloadCodeEditor } from "../../ui/code/CodeViewer";
import { useSessionStore } from "../sessionStore";
import type { SessionStoreState } from "../types";
import type { SessionRow } from "../../models/session";
import { NoSelection } from "./NoSelection";
import { usePendingBreakpointHits } from "./pendingBreakpoints";
import { lazyPart } from "../../ui/lazyPart";

const DetailPanelView = lazyPart(() => import("./DetailPanelView"));

// The selected row; the last position it was found at is tried first, so a
// burst of events costs no scan while the selection stays put.
let lastIndex = 0;
export function selectSelectedSession(
  state: Pick<SessionStoreState, "sessions" | "selectedSessionId">,
): SessionRow | null {
  const id = state.selectedSessionId;
  if (id === null) return null;
  const rows = state.sessions;
  if (rows[lastIndex]?.id === id) return rows[lastIndex];
  const at = rows.findIndex((row) => row.id === id);
  if (at < 0) return null;
  lastIndex = at;
  return rows[at];
}

// The inspector of the main screen (its detail panel).
export function SessionInspector() {
  usePendingBreakpointHits();
  const session = useSessionStore(selectSelectedSession);
  const placement = useLayoutStore((state) => state.detailPlacement);
  const emptyText = "选择一个请求以查看详情";
  const selected = session !== null;
  useEffect(() => {
    // After the selection's own frame: the editor's files are long to parse.
    if (!selected) return;
    const timer = setTimeout(preloadCodeEditor, 300);
    return () => clearTimeout(timer);
  }, [selected]);
  if (!session) return <NoSelection text={emptyText} />;
  return (
    <Suspense fallback={<NoSelection text="" />}>
      <DetailPanelView session={session} emptyText={emptyText} placement={placement} />
    </Suspense>
  );
}
