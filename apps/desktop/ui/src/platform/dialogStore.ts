// Which of the main window's whole-screen dialogs is open, so that any screen
// of the window (session table, context menu, inspector, palette) can open one.
import { create } from "zustand";

import type { ToolId } from "./windows";

// The sections of the rules dialog.
export const RULES_SECTIONS = ["rules", "bypass-rules", "dns", "downstream-proxy", "settings"] as const;
export type RulesSection = (typeof RULES_SECTIONS)[number];

export function isRulesSection(value: unknown): value is RulesSection {
  return typeof value === "string" && (RULES_SECTIONS as readonly string[]).includes(value);
}

// A request handed to the send-request dialog: `method`, `url`, `headers`, `body`.
export type RequestDraft = Record<string, unknown>;

export interface ToolDialogState {
  toolId: ToolId;
  payload?: unknown;
}

export interface DialogState {
  // The rules dialog's section while it is open.
  rules: RulesSection | null;
  connectApps: boolean;
  // Open with the request to prefill (null when none), or closed (undefined).
  sendRequest: { draft: RequestDraft | null } | null;
  importRequest: boolean;
  // The text the import dialog opens with (from the command palette), or null.
  importRequestText: string | null;
  toolWorkbench: ToolDialogState | null;
  downstreamProxy: boolean;
  rootCaDownload: boolean;

  openRules: (section?: RulesSection) => void;
  closeRules: () => void;
  openConnectApps: () => void;
  closeConnectApps: () => void;
  openSendRequest: (draft?: RequestDraft) => void;
  closeSendRequest: () => void;
  openImportRequest: (text?: string) => void;
  closeImportRequest: () => void;
  // An import ends in the send-request dialog, prefilled.
  finishImport: (draft: RequestDraft) => void;
  openToolWorkbench: (toolId: ToolId, payload?: unknown) => void;
  closeToolWorkbench: () => void;
  openDownstreamProxy: () => void;
  closeDownstreamProxy: () => void;
  openRootCaDownload: () => void;
  closeRootCaDownload: () => void;
}

export const useDialogStore = create<DialogState>()((set) => ({
  rules: null,
  connectApps: false,
  sendRequest: null,
  importRequest: false,
  importRequestText: null,
  toolWorkbench: null,
  downstreamProxy: false,
  rootCaDownload: false,

  openRules: (section = "rules") => set({ rules: section }),
  closeRules: () => set({ rules: null }),
  openConnectApps: () => set({ connectApps: true }),
  closeConnectApps: () => set({ connectApps: false }),
  openSendRequest: (draft) => set({ sendRequest: { draft: draft ?? null } }),
  closeSendRequest: () => set({ sendRequest: null }),
  openImportRequest: (text) => set({ importRequest: true, importRequestText: text ?? null }),
  closeImportRequest: () => set({ importRequest: false, importRequestText: null }),
  finishImport: (draft) => set({ importRequest: false, importRequestText: null, sendRequest: { draft } }),
  openToolWorkbench: (toolId, payload) =>
    set({ toolWorkbench: payload === undefined ? { toolId } : { toolId, payload } }),
  closeToolWorkbench: () => set({ toolWorkbench: null }),
  openDownstreamProxy: () => set({ downstreamProxy: true }),
  closeDownstreamProxy: () => set({ downstreamProxy: false }),
  openRootCaDownload: () => set({ rootCaDownload: true }),
  closeRootCaDownload: () => set({ rootCaDownload: false }),
}));

// The toast hosts of the dialogs: a message raised inside one goes to its
// host with `toast(text, { toasterId })`.
export const DIALOG_TOASTERS = {
  rules: "rules-dialog",
  connectApps: "connect-apps-dialog",
  sendRequest: "send-request-dialog",
  importRequest: "import-request-dialog",
  toolWorkbench: "tool-workbench-dialog",
  downstreamProxy: "downstream-proxy-dialog",
} as const;

// The page event other screens raise to show the rules dialog at a section,
// optionally at one rule.
export const OPEN_RULES_CONFIG_EVENT = "open-rules-config";

export function requestRulesConfig(section: RulesSection, ruleId?: string): void {
  window.dispatchEvent(new CustomEvent(OPEN_RULES_CONFIG_EVENT, { detail: { section, ruleId } }));
}
