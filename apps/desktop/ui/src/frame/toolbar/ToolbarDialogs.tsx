import { Suspense } from "react";

import { DialogFrame } from "../../ui/DialogFrame";
import type { DialogFrameProps } from "../../ui/DialogFrame";
import { DIALOG_TOASTERS, useDialogStore } from "../../platform/dialogStore";
import type { RulesSection } from "../../platform/dialogStore";
import { SessionToolDialogs } from "../../tools/SessionToolDialogs";
import { useCustomRetryStore } from "../../request/customRetryStore";
import { ConnectAppsHost } from "../../connect/connectApps/ConnectAppsHost";
import { lazyPart } from "../../ui/lazyPart";

const ToolWorkbenchDialog = lazyPart(() => import("../../tools/ToolWorkbenchDialog"));
const SendRequestDialog = lazyPart(() => import("../../request/SendRequestDialog"));
const ImportRequest = lazyPart(() => import("../../request/ImportRequest"));
const CustomRetryDialog = lazyPart(() => import("../../request/CustomRetryDialog"));

interface FrameSize {
  width: string;
  minWidth: string;
  maxWidth: string;
  height?: string;
}

type FrameProps = Omit<
  DialogFrameProps,
  "className" | "bodyClassName" | "width" | "minWidth" | "maxWidth" | "style"
> & {
  size: FrameSize;
};

// A dialog of the toolbar: a whole screen in the window's middle.
function ToolbarDialog({ size, ...props }: FrameProps) {
  return (
    <DialogFrame
      {...props}
      className="toolbar-dialog"
      bodyClassName="toolbar-dialog-body"
      width={size.width}
      minWidth={size.minWidth}
      maxWidth={size.maxWidth}
      style={size.height ? { height: size.height, maxHeight: size.height } : undefined}
    />
  );
}

const RULES_SECTION_TITLES: Record<RulesSection, string> = {
  rules: "转发规则",
  "bypass-rules": "Bypass 规则",
  "downstream-proxy": "外部代理规则",
  dns: "DNS 配置",
  settings: "设置",
};

const RulesContent = lazyPart(() => import("../../rules/RulesDialog").then((m) => ({ default: m.RulesContent })));
const DownstreamProxyPage = lazyPart(() =>
  import("../../rules/panels/DownstreamProxyPage").then((m) => ({ default: m.DownstreamProxyPage })),
);

const ConnectAppsDialog = lazyPart(() =>
  import("../../connect/connectApps/ConnectAppsDialog").then((module) => ({ default: module.ConnectAppsDialog })),
);

const RootCADownloadDialog = lazyPart(() =>
  import("../../connect/rootCert/RootCADownloadDialog").then((module) => ({ default: module.RootCADownloadDialog })),
);

// The dialogs the toolbar owns. Their screens come with their own features;
// until then each opens with its title.
export function ToolbarDialogs() {
  const state = useDialogStore();
  const customRetry = useCustomRetryStore((retry) => retry.request);
  return (
    <>
      <ToolbarDialog
        open={state.rules !== null}
        onClose={state.closeRules}
        title={state.rules ? RULES_SECTION_TITLES[state.rules] : ""}
        size={{ width: "95vw", minWidth: "800px", maxWidth: "1600px", height: "90vh" }}
        toasterId={DIALOG_TOASTERS.rules}
        testId="rules-dialog"
        section={state.rules ?? undefined}
        keepOnOutsideClick
      >
        {state.rules !== null && (
          <Suspense fallback={null}>
            <RulesContent section={state.rules} onSection={state.openRules} />
          </Suspense>
        )}
      </ToolbarDialog>
      <ToolbarDialog
        open={state.connectApps}
        onClose={state.closeConnectApps}
        title="连接应用"
        size={{ width: "90vw", minWidth: "800px", maxWidth: "1200px", height: "90vh" }}
        toasterId={DIALOG_TOASTERS.connectApps}
        testId="connect-apps-dialog"
      >
        {state.connectApps && (
          <Suspense fallback={null}>
            <ConnectAppsDialog />
          </Suspense>
        )}
      </ToolbarDialog>
      <ToolbarDialog
        open={state.sendRequest !== null}
        onClose={state.closeSendRequest}
        title="Send Request"
        size={{ width: "65vw", minWidth: "800px", maxWidth: "1200px", height: "85vh" }}
        toasterId={DIALOG_TOASTERS.sendRequest}
        testId="send-request-dialog"
        keepOnOutsideClick
      >
        {state.sendRequest !== null && (
          <Suspense fallback={null}>
            <SendRequestDialog draft={state.sendRequest.draft} />
          </Suspense>
        )}
      </ToolbarDialog>
      <ToolbarDialog
        open={state.importRequest}
        onClose={state.closeImportRequest}
        title="Import Request"
        size={{ width: "90vw", minWidth: "600px", maxWidth: "720px" }}
        toasterId={DIALOG_TOASTERS.importRequest}
        testId="import-request-dialog"
      >
        {state.importRequest && (
          <Suspense fallback={null}>
            <ImportRequest />
          </Suspense>
        )}
      </ToolbarDialog>
      <ToolbarDialog
        open={state.toolWorkbench !== null}
        onClose={state.closeToolWorkbench}
        title="Tool Workbench"
        size={{ width: "76vw", minWidth: "820px", maxWidth: "1120px", height: "78vh" }}
        toasterId={DIALOG_TOASTERS.toolWorkbench}
        testId="tool-workbench-dialog"
        keepOnOutsideClick
      >
        <Suspense fallback={null}>
          <ToolWorkbenchDialog key={state.toolWorkbench?.toolId} />
        </Suspense>
      </ToolbarDialog>
      <ToolbarDialog
        open={state.downstreamProxy}
        onClose={state.closeDownstreamProxy}
        title="外部代理设置"
        size={{ width: "50vw", minWidth: "600px", maxWidth: "800px", height: "85vh" }}
        toasterId={DIALOG_TOASTERS.downstreamProxy}
        testId="downstream-proxy-dialog"
      >
        {state.downstreamProxy && (
          <Suspense fallback={null}>
            <DownstreamProxyPage />
          </Suspense>
        )}
      </ToolbarDialog>
      {state.rootCaDownload && (
        <Suspense fallback={null}>
          <RootCADownloadDialog open onClose={state.closeRootCaDownload} />
        </Suspense>
      )}
      <SessionToolDialogs />
      {customRetry !== null && (
        <Suspense fallback={null}>
          <CustomRetryDialog request={customRetry} />
        </Suspense>
      )}
      <ConnectAppsHost />
    </>
  );
}
