// The body of the main window's tool dialog: the tool, with "在新窗口打开"
// moving its current state into the tool's own window.
import { useState } from "react";

import { DIALOG_TOASTERS, useDialogStore } from "../platform/dialogStore";
import { openToolWindowWithInit } from "../platform/windows";
import { ToolToasterContext } from "./feedback";
import { ToolWorkbenchContent } from "./ToolWorkbenchContent";
import type { ToolPayloadRecord } from "./ToolWorkbenchContent";
import { toolPayload } from "./tools";

export function ToolWorkbenchDialog() {
  const state = useDialogStore((store) => store.toolWorkbench);
  const close = useDialogStore((store) => store.closeToolWorkbench);
  const [detaching, setDetaching] = useState(false);
  if (!state) return null;
  const { toolId } = state;

  const detach = async (payload: ToolPayloadRecord) => {
    setDetaching(true);
    try {
      await openToolWindowWithInit(toolId, payload);
      close();
    } catch (error) {
      console.error("打开工具工作台失败:", error);
    } finally {
      setDetaching(false);
    }
  };

  return (
    <ToolToasterContext.Provider value={DIALOG_TOASTERS.toolWorkbench}>
      <ToolWorkbenchContent
        toolId={toolId}
        payload={toolPayload(toolId, state.payload)}
        canDetach
        onDetach={(payload) => void detach(payload)}
        detaching={detaching}
      />
    </ToolToasterContext.Provider>
  );
}

export default ToolWorkbenchDialog;
