// The composer in a dialog of the main window, with its layout switch and the
// move into a window of its own.
import { Button, Flex } from "@radix-ui/themes";
import { useRef, useState } from "react";
import { toast } from "sonner";

import { DIALOG_TOASTERS, useDialogStore } from "../platform/dialogStore";
import { composerToRequest } from "./composerModel";
import type { ComposerRequest, ComposerState } from "./composerModel";
import { openRequestWindow } from "./openComposer";
import { SendRequestContent } from "./SendRequestContent";
import type { ComposerLayout } from "./SendRequestContent";

export function LayoutButton({
  layout,
  onChange,
}: {
  layout: ComposerLayout;
  onChange: (layout: ComposerLayout) => void;
}) {
  return (
    <Button
      size="1"
      variant="soft"
      color="gray"
      onClick={() => onChange(layout === "horizontal" ? "vertical" : "horizontal")}
    >
      {layout === "horizontal" ? "上下布局" : "左右布局"}
    </Button>
  );
}

export default function SendRequestDialog({ draft }: { draft: ComposerRequest | null }) {
  const [layout, setLayout] = useState<ComposerLayout>("horizontal");
  const stateRef = useRef<ComposerState | null>(null);
  const close = useDialogStore((state) => state.closeSendRequest);
  const detach = () => {
    const request = stateRef.current ? composerToRequest(stateRef.current) : {};
    close();
    openRequestWindow(request).catch((error: unknown) => {
      console.error("打开请求窗口失败:", error);
      toast.error("打开请求窗口失败");
    });
  };
  return (
    <Flex direction="column" gap="2" height="100%">
      <Flex gap="2" justify="end">
        <LayoutButton layout={layout} onChange={setLayout} />
        <Button size="1" variant="soft" onClick={detach}>
          独立窗口
        </Button>
      </Flex>
      <div style={{ flex: 1, minHeight: 0 }}>
        <SendRequestContent
          initial={draft}
          layout={layout}
          toasterId={DIALOG_TOASTERS.sendRequest}
          stateRef={stateRef}
        />
      </div>
    </Flex>
  );
}
