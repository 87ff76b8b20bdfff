// The one runner of connect-app entries for the main window: the dialog's
// cards and the command palette both go through it, so only one entry runs
// at a time. Its question and its instructions page are shown by
// `ConnectAppsHost`.
import { useCallback } from "react";
import { toast } from "sonner";
import { create } from "zustand";

import { commands } from "../../platform/commands";
import { useProxyStore } from "../../models/proxyStore";
import { isNativeFront, openDialog, osType } from "../../platform/shell";
import { DIALOG_TOASTERS, useDialogStore } from "../../platform/dialogStore";
import type { ConnectDoc } from "./docs";
import { runConnectApp } from "./executor";
import type { ConnectServices } from "./executor";

export const NO_FILE_CHOOSER = "当前环境不支持选择本地应用路径，请在 Vantrel 桌面窗口中操作";

interface Question {
  title: string;
  text: string;
  answer: (yes: boolean) => void;
}

interface ConnectRunState {
  running: string | null;
  doc: ConnectDoc | null;
  question: Question | null;
  closeDoc: () => void;
  openDoc: (doc: ConnectDoc) => void;
}

export const useConnectRunStore = create<ConnectRunState>()((set) => ({
  running: null,
  doc: null,
  question: null,
  closeDoc: () => set({ doc: null }),
  openDoc: (doc) => set({ doc }),
}));

// Messages go to the connect dialog's own toast host while it is open.
function toastOptions() {
  return useDialogStore.getState().connectApps ? { toasterId: DIALOG_TOASTERS.connectApps } : undefined;
}

async function chooseFile(title: string): Promise<string[] | null> {
  if (!isNativeFront()) throw NO_FILE_CHOOSER;
  const chosen = await openDialog({ title, multiple: false, directory: false });
  if (chosen === null || chosen === undefined) return null;
  return Array.isArray(chosen) ? chosen : [chosen];
}

export function defaultConnectServices(): ConnectServices {
  return {
    runningPort: () => {
      const proxy = useProxyStore.getState();
      return proxy.isProxyRunning && proxy.proxyPort > 0 ? proxy.proxyPort : null;
    },
    startProxy: () => useProxyStore.getState().startProxy(),
    launchers: {
      launchChrome: (params) => commands.launchChrome(params),
      launchElectronApp: (params) => commands.launchElectronApp(params),
      launchDocker: (params) => commands.launchDocker(params),
      launchAutomaticSetup: (params) => commands.launchAutomaticSetup(params),
      prepareExistingTerminalSetup: (params) => commands.prepareExistingTerminalSetup(params),
      showMobileConfig: (params) => commands.showMobileConfig(params),
      showManualConfig: (params) => commands.showManualConfig(params),
    },
    confirm: (title, text) =>
      new Promise<boolean>((resolve) => {
        useConnectRunStore.setState({
          question: {
            title,
            text,
            answer: (yes) => {
              useConnectRunStore.setState({ question: null });
              resolve(yes);
            },
          },
        });
      }),
    chooseFile,
    success: (text) => void toast.success(text, toastOptions()),
    info: (text) => void toast.info(text, toastOptions()),
    error: (text) => void toast.error(text, toastOptions()),
    openDoc: (doc) => useConnectRunStore.getState().openDoc(doc),
    platform: osType(),
    lanListening: () => {
      const { listenLocalOnly, proxyHost } = useProxyStore.getState();
      return !listenLocalOnly && proxyHost !== "127.0.0.1" && proxyHost !== "localhost";
    },
  };
}

// Runs an entry unless one already runs; resolves when it has ended.
export async function runConnectAppEntry(
  id: string,
  services: ConnectServices = defaultConnectServices(),
): Promise<void> {
  if (useConnectRunStore.getState().running !== null) return;
  useConnectRunStore.setState({ running: id });
  try {
    await runConnectApp(id, services);
  } finally {
    useConnectRunStore.setState({ running: null });
  }
}

export function useConnectAppExecutor() {
  const running = useConnectRunStore((state) => state.running);
  const run = useCallback((id: string) => runConnectAppEntry(id), []);
  return { running, run };
}
