// A read-only code view with syntax colouring; the editor is its own chunk,
// loaded the first time a code view is shown.
import "./code.css";
import { Suspense } from "react";

import type { CodeViewerProps } from "./MonacoCodeViewer";
import { lazyPart } from "../lazyPart";

const MonacoCodeViewer = lazyPart(() => import("./MonacoCodeViewer"));

// Loads the editor in the background, once: a screen that will likely show
// code (the inspector of a selected row) calls it, so the first body opens
// without waiting for the editor's files.
let preloaded = false;
export function preloadCodeEditor(): void {
  if (preloaded) return;
  preloaded = true;
  void import("./MonacoCodeViewer").then((module) => module.preloadEditor());
}

export function CodeViewer(props: CodeViewerProps) {
  return (
    <div className="code-viewer" data-testid="code-viewer" data-language={props.language}>
      <Suspense fallback={<div className="body-state">加载中...</div>}>
        <MonacoCodeViewer {...props} />
      </Suspense>
    </div>
  );
}
