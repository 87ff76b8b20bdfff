// The actions of a session row's menu that other screens own: the composer's
// retries and editor, the tools' snippet, QR code and comparison, the rules'
// bypass and quick rules. The session screen draws the menu; each owner
// registers its part (its rowMenu.ts, imported where the window is composed),
// so the session screen never imports another screen.
import type { SessionRow } from "./session";

export type RetryItem = "重试一次" | "重试三次" | "自定义重试..." | "快速重试并断点" | "快速重试并响应断点";

export type BypassListChoice = "blacklist" | "whitelist";

export interface QuickRuleItem {
  label: string;
  type: string;
}

export interface RowMenuActions {
  retry: (row: SessionRow, item: RetryItem) => void;
  editRequest: (row: SessionRow) => void;
  retryAndCompare: (row: SessionRow) => void;
  openSnippet: (row: SessionRow) => void;
  openQr: (row: SessionRow) => void;
  addToBypass: (row: SessionRow, list: BypassListChoice) => void;
  quickRuleItems: readonly QuickRuleItem[];
  addToRules: (row: SessionRow, type: string) => void;
}

const unregistered = (name: string) => () => console.error(`The row action ${name} is not available in this window`);

const actions: RowMenuActions = {
  retry: unregistered("retry"),
  editRequest: unregistered("editRequest"),
  retryAndCompare: unregistered("retryAndCompare"),
  openSnippet: unregistered("openSnippet"),
  openQr: unregistered("openQr"),
  addToBypass: unregistered("addToBypass"),
  quickRuleItems: [],
  addToRules: unregistered("addToRules"),
};

export function registerRowMenuActions(part: Partial<RowMenuActions>): void {
  Object.assign(actions, part);
}

export function rowMenuActions(): Readonly<RowMenuActions> {
  return actions;
}
