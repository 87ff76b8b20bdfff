// The certificate instructions for a phone, shown by the session inspector's
// HTTPS guide and owned by the connect screen, which registers the dialog
// (connect/mobileGuide.ts, imported where the window is composed).
import type { ComponentType } from "react";

import type { LaunchResult } from "../platform/bindings";

export interface MobileGuide {
  platform: "ios" | "android";
  result: LaunchResult;
  title: string;
}

export type MobileGuideDialog = ComponentType<{ guide: MobileGuide; onClose: () => void }>;

let dialog: MobileGuideDialog | null = null;

export function registerMobileGuideDialog(component: MobileGuideDialog): void {
  dialog = component;
}

// The registered dialog, or null in a window that has none.
export function mobileGuideDialog(): MobileGuideDialog | null {
  return dialog;
}
