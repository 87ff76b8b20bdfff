// A read-only code view with syntax colouring; the editor is its own chunk,
// loaded the first time a code view is shown.
import { lazy, Suspense } from "react";

export interface CodeViewerProps {
  code: string;
  language: string;
  readOnly?: boolean;
  lineNumbers?: boolean;
}

const MonacoCodeViewer = lazy(() => import("./MonacoCodeViewer"));

export function CodeViewer(props: CodeViewerProps) {
  return (
    <div className="code-viewer" data-testid="code-viewer" data-language={props.language}>
      <Suspense fallback={<div className="body-state">加载中...</div>}>
        <MonacoCodeViewer {...props} />
      </Suspense>
    </div>
  );
}
