// An editable JSON text: the code editor, loaded the first time one is shown.
import { Suspense } from "react";

import type { JsonContentEditorProps } from "./MonacoJsonEditor";
import { lazyPart } from "../../ui/lazyPart";

const MonacoJsonEditor = lazyPart(() => import("./MonacoJsonEditor"));

export function JsonContentEditor(props: JsonContentEditorProps) {
  return (
    <div className="json-content-editor" data-testid="json-content-editor">
      <Suspense fallback={<div className="body-state">加载中...</div>}>
        <MonacoJsonEditor {...props} />
      </Suspense>
    </div>
  );
}
