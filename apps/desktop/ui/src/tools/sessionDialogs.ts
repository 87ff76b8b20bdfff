// The two dialogs the session menu opens for one captured session: its
// request as a code snippet, and its URL as a QR code.
import { create } from "zustand";

import { capturedRequestBody } from "../models/resend";
import type { StoredBodyLoader } from "../models/resend";
import { findRow } from "../models/session";
import { requestUrl } from "../models/session";
import type { SessionRow } from "../models/session";
import { curlFromRequest } from "./snippet";
import { DEFAULT_SNIPPET_TARGET } from "./snippetTargets";

export const SESSION_SNIPPET_TOASTER = "session-snippet-dialog";
export const SESSION_QR_TOASTER = "session-qr-dialog";

interface SessionDialogState {
  snippet: { curl: string; language: string } | null;
  qr: { url: string } | null;
  // The target last chosen in the snippet dialog, for the next time.
  snippetLanguage: string;
  closeSnippet: () => void;
  closeQr: () => void;
  rememberSnippetLanguage: (language: string) => void;
}

export const useSessionDialogStore = create<SessionDialogState>()((set) => ({
  snippet: null,
  qr: null,
  snippetLanguage: DEFAULT_SNIPPET_TARGET,
  closeSnippet: () => set({ snippet: null }),
  closeQr: () => set({ qr: null }),
  rememberSnippetLanguage: (language) => set({ snippetLanguage: language }),
}));

// The row as the store holds it now: the menu may have been opened before a change.
function latest(row: SessionRow): SessionRow {
  return findRow(row.id) ?? row;
}

// The row's request as cURL, with the body it was sent with.
export async function sessionCurl(row: SessionRow, load?: StoredBodyLoader): Promise<string> {
  return curlFromRequest({
    url: row.request?.url || row.url || "",
    method: row.request?.method || row.method,
    headers: row.request?.headers,
    body: await capturedRequestBody(row, load),
  });
}

export async function openSessionSnippet(row: SessionRow): Promise<void> {
  const curl = await sessionCurl(latest(row));
  useSessionDialogStore.setState({ snippet: { curl, language: useSessionDialogStore.getState().snippetLanguage } });
}

export function openSessionQr(row: SessionRow): void {
  useSessionDialogStore.setState({ qr: { url: requestUrl(latest(row)) } });
}
