// The selected session's request and response, read from the session store.
// The panels are their own chunk, loaded when a row is first selected.
import { Suspense, useEffect, useState } from "react";

import { useLayoutStore } from "../../models/layoutStore";
import { preloadCodeEditor } from "../../ui/code/CodeViewer";
import { selectSelectedSession } from "../selectedRow";
import { useSessionStore } from "../sessionStore";
import { NoSelection } from "./NoSelection";
import { usePendingBreakpointHits } from "./pendingBreakpoints";
import { lazyPart } from "../../ui/lazyPart";

// How long the panels' code may take before the wait is called what it is:
// the program that serves it is not answering.
const SLOW_LOAD_MS = 3000;

// While the panels' code loads: a message at once, another when it is long.
function LoadingPanels() {
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setSlow(true), SLOW_LOAD_MS);
    return () => clearTimeout(timer);
  }, []);
  return <NoSelection text={slow ? "后端未响应，暂时无法显示详情" : "正在加载详情..."} />;
}

// Panels whose code could not be loaded say so where they would be, with a
// way to try again (the part's own boundary).
const DetailPanelView = lazyPart(() => import("./DetailPanelView"), <LoadingPanels />);

export { selectSelectedSession };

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
    <Suspense fallback={<LoadingPanels />}>
      <DetailPanelView session={session} emptyText={emptyText} placement={placement} />
    </Suspense>
  );
}
